#include "web/endpoints/Endpoints.h"

namespace korvan::web {

// Routes of the sessions, login, users, tokens, site and mode.
EndpointList UserManagerEndpoints(const RouteContext& context)
{
    (void)context;
    EndpointList rows;
    return rows;
}

}  // namespace korvan::web
