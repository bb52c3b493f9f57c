#include "web/endpoints/Endpoints.h"

namespace korvan::web {

// Routes of the time calibration.
EndpointList TimeCalibrationEndpoints(const RouteContext& context)
{
    (void)context;
    EndpointList rows;
    return rows;
}

}  // namespace korvan::web
