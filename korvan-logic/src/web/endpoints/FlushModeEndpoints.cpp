#include "web/endpoints/Endpoints.h"

namespace korvan::web {

// Routes of the flush mode.
EndpointList FlushModeEndpoints(const RouteContext& context)
{
    (void)context;
    EndpointList rows;
    return rows;
}

}  // namespace korvan::web
