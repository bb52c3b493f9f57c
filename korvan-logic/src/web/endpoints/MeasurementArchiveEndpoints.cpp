#include "web/endpoints/Endpoints.h"

namespace korvan::web {

// Routes of the measurement archive.
EndpointList MeasurementArchiveEndpoints(const RouteContext& context)
{
    (void)context;
    EndpointList rows;
    return rows;
}

}  // namespace korvan::web
