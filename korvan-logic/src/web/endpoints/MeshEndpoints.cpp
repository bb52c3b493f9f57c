#include "web/endpoints/Endpoints.h"

namespace korvan::web {

// Routes of the mesh store routes; answered on the network thread.
EndpointList MeshEndpoints(const RouteContext& context)
{
    (void)context;
    EndpointList rows;
    return rows;
}

}  // namespace korvan::web
