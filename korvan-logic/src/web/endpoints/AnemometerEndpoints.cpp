/*
 * Turns what the anemometer controller reports into JSON answers for two routes, and lists those
 * routes as rows. The handlers fetch the controller from the components on every call and keep
 * nothing in between, so a controller that comes or goes shows in the next answer. AllEndpoints
 * appends the rows to the routing table.
 */
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/web/DtoBody.h"
#include "korvan-logic/web/Dtos.h"
#include "web/endpoints/Endpoints.h"
#include "web/endpoints/ServiceEndpointSupport.h"

namespace korvan::web {
namespace {

OutgoingResponsePtr GetDeviceInfo(core::AppComponents* components, const Request&)
{
    const auto anemometer = components->GetAnemometerController();
    // No controller and a controller without a record both leave this empty, so the one check
    // below answers 500 for either.
    const auto record = anemometer ? anemometer->GetDeviceInfo() : std::nullopt;
    if (!record) {
        return Response::Text(500, "ErrMsg:Failed to fetch anemometer device info");
    }
    AnemometerDeviceInfo info;
    info.hw_version = record->hwVersion;
    info.fw_version = record->fwVersion;
    info.pcb_version = record->pcbVersion;
    info.reg_serial = record->regSerial;
    info.pcb_serial = record->pcbSerial;
    info.calib_interval = record->calibInterval;
    info.manifac_date = record->manifacDate;
    info.reg_date = record->regDateTime;
    info.calib_date = record->calibDateTime;
    info.runtime = record->runtime;
    info.impdamp_limit = record->impdampLimit;
    return JsonAnswer(info);
}

OutgoingResponsePtr IsConnected(core::AppComponents* components, const Request&)
{
    const auto anemometer = components->GetAnemometerController();
    AnemometerConnected answer;
    // Unknown counts as not connected: a missing controller and an empty optional both become
    // false, so this handler needs no error answer.
    answer.connected = anemometer ? anemometer->IsConnected().value_or(false) : false;
    return JsonAnswer(answer);
}

}  // namespace

// Routes of the reference anemometer, whichever link it uses (serial port,
// simulator or a browser's WebSocket). Open, as the browser pages read them
// without a session; they only read.
EndpointList AnemometerEndpoints(const RouteContext& /*context*/)
{
    EndpointList rows;
    // The answers listed here must match what GetDeviceInfo returns: JSON with 200, plain text
    // with 500.
    rows.push_back(ServiceRow("/anemometer/device-info", "GetDeviceInfo", "Get device info of anemometer Device.",
                              {{200, "application/json", "AnemometerDeviceInfo"},
                               {500, "text/plain", "String", "No anemometer answers"}},
                              GetDeviceInfo));
    rows.push_back(ServiceRow("/anemometer/is-connected", "IsConnected", "Get connection status of anemometer Device.",
                              {{200, "application/json", "AnemometerConnected"}}, IsConnected));
    return rows;
}

}  // namespace korvan::web
