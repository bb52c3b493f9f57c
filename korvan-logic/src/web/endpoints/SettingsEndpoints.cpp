#include "web/endpoints/Endpoints.h"

namespace korvan::web {

// Routes of the settings.
EndpointList SettingsEndpoints(const RouteContext& context)
{
    (void)context;
    EndpointList rows;
    return rows;
}

}  // namespace korvan::web
