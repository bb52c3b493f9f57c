#include "web/endpoints/Endpoints.h"

namespace korvan::web {

// Routes of the flow calibration.
EndpointList FlowCalibrationEndpoints(const RouteContext& context)
{
    (void)context;
    EndpointList rows;
    return rows;
}

}  // namespace korvan::web
