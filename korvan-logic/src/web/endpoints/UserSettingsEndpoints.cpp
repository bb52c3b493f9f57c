#include "web/endpoints/Endpoints.h"

namespace korvan::web {

// Routes of the user settings.
EndpointList UserSettingsEndpoints(const RouteContext& context)
{
    (void)context;
    EndpointList rows;
    return rows;
}

}  // namespace korvan::web
