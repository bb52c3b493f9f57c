#include "web/endpoints/Endpoints.h"

namespace korvan::web {

// Routes of the device manager and manual timer check.
EndpointList DeviceManagerEndpoints(const RouteContext& context)
{
    (void)context;
    EndpointList rows;
    return rows;
}

}  // namespace korvan::web
