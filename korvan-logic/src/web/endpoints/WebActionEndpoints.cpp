#include "web/endpoints/Endpoints.h"

namespace korvan::web {

// Routes of the web actions.
EndpointList WebActionEndpoints(const RouteContext& context)
{
    (void)context;
    EndpointList rows;
    return rows;
}

}  // namespace korvan::web
