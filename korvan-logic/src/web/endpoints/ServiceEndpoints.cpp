#include "web/endpoints/Endpoints.h"

namespace korvan::web {

// Routes of the service functions.
EndpointList ServiceEndpoints(const RouteContext& context)
{
    (void)context;
    EndpointList rows;
    return rows;
}

}  // namespace korvan::web
