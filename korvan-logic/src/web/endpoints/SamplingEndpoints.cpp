#include "web/endpoints/Endpoints.h"

namespace korvan::web {

// Routes of the sampling.
EndpointList SamplingEndpoints(const RouteContext& context)
{
    (void)context;
    EndpointList rows;
    return rows;
}

}  // namespace korvan::web
