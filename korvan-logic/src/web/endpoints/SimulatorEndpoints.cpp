#include "web/endpoints/Endpoints.h"

namespace korvan::web {

// Routes of the simulated head.
EndpointList SimulatorEndpoints(const RouteContext& context)
{
    (void)context;
    EndpointList rows;
    return rows;
}

}  // namespace korvan::web
