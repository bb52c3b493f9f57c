#include "web/endpoints/Endpoints.h"

namespace korvan::web {

// Routes of the the anemometer WebSocket.
EndpointList WebsocketEndpoints(const RouteContext& context)
{
    (void)context;
    EndpointList rows;
    return rows;
}

}  // namespace korvan::web
