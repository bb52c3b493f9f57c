#include "web/endpoints/Endpoints.h"

namespace korvan::web {

// Routes of the API document and its UI.
EndpointList ApiDocsEndpoints(const RouteContext& context)
{
    (void)context;
    EndpointList rows;
    return rows;
}

}  // namespace korvan::web
