#pragma once

#include "korvan-logic/web/Endpoint.h"

namespace korvan::web {

// One function per route group, each in its own <Group>Endpoints.cpp, listed
// in routing order in AllEndpoints.cpp.
EndpointList MeshEndpoints(const RouteContext& context);
EndpointList WebsocketEndpoints(const RouteContext& context);
EndpointList AnemometerEndpoints(const RouteContext& context);
EndpointList SimulatorEndpoints(const RouteContext& context);
EndpointList ServiceEndpoints(const RouteContext& context);
EndpointList DeviceManagerEndpoints(const RouteContext& context);
EndpointList UserManagerEndpoints(const RouteContext& context);
// The login's part of the user-manager routes (LoginEndpoints.cpp), placed among them.
EndpointList LoginEndpoints(const RouteContext& context);
EndpointList SettingsEndpoints(const RouteContext& context);
EndpointList UserSettingsEndpoints(const RouteContext& context);
EndpointList InformationEndpoints(const RouteContext& context);
EndpointList LeakTestEndpoints(const RouteContext& context);
EndpointList FlushModeEndpoints(const RouteContext& context);
EndpointList FlowCalibrationEndpoints(const RouteContext& context);
EndpointList TimeCalibrationEndpoints(const RouteContext& context);
EndpointList ReportEndpoints(const RouteContext& context);
EndpointList ArchiverEndpoints(const RouteContext& context);
EndpointList SamplingEndpoints(const RouteContext& context);
EndpointList MeasurementArchiveEndpoints(const RouteContext& context);
EndpointList WebActionEndpoints(const RouteContext& context);
EndpointList ApiDocsEndpoints(const RouteContext& context);
EndpointList StaticEndpoints(const RouteContext& context);

// 500: a settings change that could not be saved was not carried out
// (SettingsEndpoints.cpp).
OutgoingResponsePtr SettingsNotSaved();

}  // namespace korvan::web
