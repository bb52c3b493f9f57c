#include "web/endpoints/Endpoints.h"

namespace korvan::web {

// Routes of the leak test.
EndpointList LeakTestEndpoints(const RouteContext& context)
{
    (void)context;
    EndpointList rows;
    return rows;
}

}  // namespace korvan::web
