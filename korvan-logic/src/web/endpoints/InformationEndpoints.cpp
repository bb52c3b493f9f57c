#include "web/endpoints/Endpoints.h"

namespace korvan::web {

// Routes of the information.
EndpointList InformationEndpoints(const RouteContext& context)
{
    (void)context;
    EndpointList rows;
    return rows;
}

}  // namespace korvan::web
