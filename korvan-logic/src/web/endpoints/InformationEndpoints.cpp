/*
 * Answers two read-only queries: one gathers device identity, versions and network interfaces, the
 * other reports the current error. Each handler first lets the power check refuse the call, then
 * fills a transfer object from the application components and returns it as JSON. The error query
 * combines the application controller's code with the head's last exception, whose enum name is
 * turned into readable words. The route function at the end ties both handlers to their paths and
 * declared answers.
 */
#include <cctype>
#include <string>
#include <vector>

#include "head_generated.h"
#include "kesto-linux/NetworkInterfaces.h"
#include "kesto-utils/ErrorCode.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/settings/ComponentRecords.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/VersionInformation.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/BaseApi.h"
#include "korvan-logic/web/DtoBody.h"
#include "korvan-logic/web/Dtos.h"
#include "web/endpoints/Endpoints.h"
#include "web/endpoints/ServiceEndpointSupport.h"

namespace korvan::web {
namespace {

// "kFlowSensor1NotResponding" → "Flow Sensor1 Not Responding"; empty for
// types the head does not define.
std::string SpellExceptionType(int type)
{
    const auto& values = Head::EnumValuesExceptionType();
    // The negative test must come before the cast, which would turn -1 into a huge index.
    // Comparing with the number of values works as a range check as long as the enum counts up
    // from 0 without gaps.
    if (type < 0 || static_cast<std::size_t>(type) >= std::size(values)) {
        return {};
    }
    const std::string name = Head::EnumNameExceptionType(static_cast<Head::ExceptionType>(type));
    std::string spelled;
    // Starts at 1 to drop the leading "k". Each later capital gets its own space, so a name like
    // "kCO2Low" would become "C O2 Low".
    for (std::size_t i = 1; i < name.size(); ++i) {
        if (!spelled.empty() && std::isupper(static_cast<unsigned char>(name[i])) != 0) {
            spelled += ' ';
        }
        spelled += name[i];
    }
    return spelled;
}

OutgoingResponsePtr GetInformation(core::AppComponents* components, const Request&)
{
    if (auto refusal = BaseApi::CheckDeviceIsOn(components->GetDevicePowerState().get())) {
        return refusal;
    }
    Information information;
    // Each source may be null; its fields then keep their defaults and the rest is still answered.
    if (const auto versions = components->GetVersionInfo()) {
        information.deviceName = versions->GetDeviceName();
        information.hardwareVersion = versions->GetHwVersion("_");
        information.baseOsVersion = versions->GetBaseOsVersion();
        information.baseImageVersion = versions->GetBaseImageVersion();
        information.baseSwVersion = versions->GetBaseSwVersion();
    }
    if (const auto records = components->GetComponentsInfo()) {
        information.serialNumber = records->GetHwSerialNumber();
    }
    if (const auto settings = components->GetSettings()) {
        information.instrumentLabel = settings->GetInstrumentLabel();
    }
    dto::List<NetworkInterfaceInfo> interfaces;
    for (const auto& [name, data] : kesto::GetNetworkInterfaces({"eth0", "eth1", "usb0", "usb1", "wlan0"})) {
        // An interface without data is left out of the list instead of being sent with blank
        // addresses.
        if (!data) {
            continue;
        }
        NetworkInterfaceInfo info;
        info.name = name;
        info.ip = data->ipv4Address;
        info.bcast = data->broadcastAddress;
        info.mask = data->netmask;
        info.hwAddress = data->hardwareAddress;
        interfaces.push_back(std::move(info));
    }
    information.networkInterfaces = std::move(interfaces);
    if (const auto users = components->GetUserManager()) {
        const auto site = users->GetSiteId();
        if (!site.empty()) {
            information.publicSiteKey = site;
        }
    }
    return JsonAnswer(information);
}

OutgoingResponsePtr GetErrors(core::AppComponents* components, const Request&)
{
    if (auto refusal = BaseApi::CheckDeviceIsOn(components->GetDevicePowerState().get())) {
        return refusal;
    }
    auto code = components->GetAppController()->GetErrorCode();
    const auto head = components->GetSimpleHeadController();
    // A missing head ends up like a head without an exception. A set exception therefore proves
    // that head is not null, which the call on it below relies on.
    const auto exception = head ? head->GetLastException() : std::nullopt;
    ErrorData headData;
    if (exception) {
        const int type = static_cast<int>(exception->type);
        headData.code = type;
        headData.description = SpellExceptionType(type);
        // The controller's own error wins; the head's code only fills in for 0. With controller
        // code 0 and exception type 3, the head part carries 3 and the base part the head
        // controller's error code.
        if (static_cast<int>(code) == 0) {
            code = head->GetHeadErrorCode();
        }
    } else {
        headData.code = 0;
        headData.description = "no error";
    }
    // Built only now, because the head branch may have replaced the code.
    ErrorData baseData;
    baseData.code = static_cast<std::int32_t>(code);
    baseData.description = kesto::GetErrorCodeLabelAndMessage(code);
    DeviceErrors errors;
    errors.base = std::move(baseData);
    errors.head = std::move(headData);
    return JsonAnswer(errors);
}

}  // namespace

// Routes of the information. Open: they read and change nothing.
EndpointList InformationEndpoints(const RouteContext& /*context*/)
{
    EndpointList rows;
    Endpoint information = ServiceRow("/api/information", "GetInformation", "Get the version information.",
                                      {{200, "application/json", "Information"}, {503, "text/plain", "String"}},
                                      GetInformation);
    rows.push_back(std::move(information));
    Endpoint errors = ServiceRow("/api/errors", "GetErrors", "Get the currently active error from the device.",
                                 {{200, "application/json", "DeviceErrors"}, {503, "text/plain", "String"}}, GetErrors);
    // Polling the errors is no user activity.
    errors.handOff.countsAsActivity = false;
    rows.push_back(std::move(errors));
    return rows;
}

}  // namespace korvan::web
