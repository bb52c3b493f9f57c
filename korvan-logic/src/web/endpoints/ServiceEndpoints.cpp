/*
 * Builds the table of service routes and holds the handlers its rows point to. A handler takes
 * what it needs from the shared AppComponents when the request comes in, and turns a missing part
 * or a refused change into a text answer with a status code. Handlers that change records or start
 * the self test first refuse while the instrument is busy, so the later checks are not reached
 * then. The table and the handlers depend on each other: a handler that reads a body gets it as
 * the type its row was given, so the two must change together.
 */
#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "kesto-linux/WifiInterface.h"
#include "kesto-utils/HeldStarts.h"
#include "kesto-power/IPowerManager.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/WifiLogin.h"
#include "korvan-logic/SelfTest.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/settings/ComponentRecords.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/BaseApi.h"
#include "korvan-logic/web/DtoBody.h"
#include "korvan-logic/web/Dtos.h"
#include "web/endpoints/Endpoints.h"
#include "web/endpoints/ServiceEndpointSupport.h"
#include "web/endpoints/UserEndpointSupport.h"

namespace korvan::web {
namespace {

const std::set<kesto::UserType> kServiceEngineer = {kesto::UserType::kServiceEngineer};
// The self-test start alone takes this wider set. The other bearer rows admit the service engineer
// only, so an administrator who is logged in is refused there for lack of rights.
const std::set<kesto::UserType> kSelfTestUsers = {kesto::UserType::kServiceEngineer, kesto::UserType::kSysAdmin};
constexpr char kWifiInterfaceName[] = "wlan0";

// Without a controller the instrument counts as idle, so a missing controller does not block a
// change.
bool IsBusy(core::AppComponents* components)
{
    const auto controller = components->GetAppController();
    return controller && controller->IsBusy();
}

// The text in what opens the message: "Head" gives "ErrMsg:Head not available" with status 503.
OutgoingResponsePtr Unavailable(const char* what)
{
    return Response::Text(503, std::string("ErrMsg:") + what + " not available");
}

// What wpa_supplicant accepts as a network name: 1 to 32 bytes.
bool IsValidSsid(const std::string& ssid)
{
    // size() counts bytes, not letters: a name of 17 two-byte UTF-8 letters has 34 bytes and is
    // refused.
    return !ssid.empty() && ssid.size() <= 32;
}

// What the supplicant's key derivation takes whole: 8 to 63 printable ASCII characters.
bool IsValidPassphrase(const std::string& passphrase)
{
    if (passphrase.size() < 8 || passphrase.size() > 63) {
        return false;
    }
    // Bytes from 0x80 up fail whether char is signed or not: signed they are negative and below
    // 0x20, unsigned they lie above 0x7e. A line break fails too, which matters because the
    // passphrase goes to wpa_passphrase as one line of input.
    return std::all_of(passphrase.begin(), passphrase.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The component file refused the change: the record stays as it was.
OutgoingResponsePtr RecordsNotSaved(const std::string& what)
{
    return Response::Text(500, "ErrMsg:Failed to " + what + ". Unable to write the component records");
}

// Sets the serial number of the whole device; those of the single components go through
// SetComponentSerialNumber.
OutgoingResponsePtr SetSerialNumber(core::AppComponents* components, const Request& request)
{
    if (IsBusy(components)) {
        return Response::Text(429, "ErrMsg:Failed to set serial number. Instrument is busy");
    }
    // The pointer is not checked: the row declares its body as BodyFirst<DeviceInfo>, and a
    // missing or unmappable body is answered before the handler runs.
    const auto& body = *request.BodyObject<DeviceInfo>();
    // A body such as {} maps without trouble and leaves the member empty, so its absence has to be
    // caught here.
    if (!body.serialNumber) {
        return MissingMember("serialNumber");
    }
    const auto records = components->GetComponentsInfo();
    if (!records) {
        return Unavailable("Component records");
    }
    // Both refusals return from inside the switch, so only kSet reaches the OK below. A new
    // SetResult value needs its own case, or it would be answered as a success.
    switch (records->SetHwSerialNumber(*body.serialNumber)) {
    case ComponentsInfo::SetResult::kSet: break;
    case ComponentsInfo::SetResult::kInvalid: return Response::Text(400, "ErrMsg:Invalid serial number");
    case ComponentsInfo::SetResult::kNotSaved: return RecordsNotSaved("set serial number");
    }
    return Response::Text(200, "OK");
}

// Answers as soon as the start is handed over. The order is: note the trigger, turn the head on,
// and run the procedure from the head's callback once it reports Ready.
OutgoingResponsePtr StartSelfTest(core::AppComponents* components, const Request&)
{
    if (IsBusy(components)) {
        return Response::Text(429, "ErrMsg:Failed to run self-test. Instrument is busy");
    }
    const auto head = components->GetSimpleHeadController();
    if (!head) {
        return Unavailable("Head");
    }
    // The request's own row is on disk before its answer; the procedure
    // follows once the head is on, and the head is turned on only once the
    // row is on disk.
    const auto selfTest = components->GetSelfTest();
    // The self test may be absent; the head is then still turned on and the answer is still OK,
    // only nothing is recorded or run.
    if (selfTest) {
        selfTest->RecordTrigger();
    }
    // Both pointers are captured by value, because the start may be held back until after this
    // function has returned.
    kesto::HeldStarts::StartOrHold([head, selfTest]() -> std::optional<std::string> {
        // The callback may come much later, from the head power's own task:
        // it keeps the self test alive, not the request.
        head->TurnOnSimpleHead([selfTest](SimpleHeadPowerStateId state) {
            // Any state but Ready ends the attempt. The trigger is already recorded by now, so the
            // self test is told through CutOff that no procedure follows it.
            if (state != SimpleHeadPowerStateId::Ready) {
                LOG(ERROR) << "Failed to turn on head";
                if (selfTest) {
                    selfTest->CutOff();
                }
                return;
            }
            LOG(INFO) << "Turned on head for self test";
            if (selfTest) {
                selfTest->TriggerSelfTestProcedure(true);
            }
        });
        // No error text is returned from here: whether the head came on is learned only in the
        // callback above.
        return std::nullopt;
    });
    // OK means that the start was accepted. A head that then fails to turn on shows in the log,
    // not in this answer.
    return Response::Text(200, "OK");
}

OutgoingResponsePtr GetSelfTestResult(core::AppComponents* components, const Request&)
{
    SelfTestResults answer;
    // Creates the list even if nothing is put in it, so the answer reads {"tests":[]} instead of
    // lacking the member. The caller gets the same empty list before a first run, during a run and
    // when no self test exists.
    answer.tests.emplace();
    const auto selfTest = components->GetSelfTest();
    // Collected only when no test task is pending: the wait inside would
    // otherwise wait on the very loop that runs the tasks.
    if (selfTest && selfTest->IsSelfTestFinished()) {
        if (const auto results = selfTest->WaitForSelfTestResults()) {
            for (const auto& result : *results) {
                SelfTestResult entry;
                entry.passed = result.passed;
                entry.data = result.text;
                answer.tests->push_back(std::move(entry));
            }
        }
    }
    return JsonAnswer(answer);
}

// Gives one entry for each known name, in the order of kComponentNames, even when there are no
// records at all.
OutgoingResponsePtr GetComponents(core::AppComponents* components, const Request&)
{
    Components answer;
    answer.components.emplace();
    const auto records = components->GetComponentsInfo();
    for (const char* name : ComponentsInfo::kComponentNames) {
        Component entry;
        entry.name = name;
        // Set anew for each name, so a component without a record shows an empty serial number and
        // 0 seconds, not the values of the one before it.
        std::string serial;
        std::int64_t usage = 0;
        if (records) {
            records->GetComponentInfo(name, &serial, &usage);
        }
        entry.serialNumber = serial;
        entry.usageSeconds = usage;
        answer.components->push_back(std::move(entry));
    }
    return JsonAnswer(answer);
}

// Works like SetSerialNumber but for one named component, with the name checked before the serial
// number: an empty object is answered with the missing 'name'.
OutgoingResponsePtr SetComponentSerialNumber(core::AppComponents* components, const Request& request)
{
    if (IsBusy(components)) {
        return Response::Text(429, "ErrMsg:Failed to set serial number. Instrument is busy");
    }
    const auto& body = *request.BodyObject<ComponentSerialNumber>();
    if (!body.name) {
        return MissingMember("name");
    }
    if (!body.serialNumber) {
        return MissingMember("serialNumber");
    }
    const auto records = components->GetComponentsInfo();
    if (!records) {
        return Unavailable("Component records");
    }
    // kInvalid stands for an unknown component as well as for a malformed serial number, so the
    // message names both.
    switch (records->SetComponentInfo(*body.name, *body.serialNumber)) {
    case ComponentsInfo::SetResult::kSet: break;
    case ComponentsInfo::SetResult::kInvalid: return Response::Text(400, "ErrMsg:Invalid component or serial number");
    case ComponentsInfo::SetResult::kNotSaved: return RecordsNotSaved("set serial number");
    }
    return Response::Text(200, "OK");
}

// Sets the usage time of the named component back to zero and leaves the other components as they
// are.
OutgoingResponsePtr ResetComponentUsageTime(core::AppComponents* components, const Request& request)
{
    if (IsBusy(components)) {
        return Response::Text(429, "ErrMsg:Failed to reset usage counters. Instrument is busy");
    }
    const auto& body = *request.BodyObject<ComponentName>();
    if (!body.name) {
        return MissingMember("name");
    }
    const auto records = components->GetComponentsInfo();
    if (!records) {
        return Unavailable("Component records");
    }
    // The name is the only input here, so kInvalid can be answered as an unknown component.
    switch (records->ResetComponentUsageTime(*body.name)) {
    case ComponentsInfo::SetResult::kSet: break;
    case ComponentsInfo::SetResult::kInvalid: return Response::Text(400, "ErrMsg:Unknown component");
    case ComponentsInfo::SetResult::kNotSaved: return RecordsNotSaved("reset usage counters");
    }
    return Response::Text(200, "OK");
}

// Also called by StartBlower for speeds below 1. It does not ask IsBusy, so the blower can be
// stopped while the instrument is at work. A missing head and a head that refuses get the same
// 500.
OutgoingResponsePtr StopBlower(core::AppComponents* components, const Request&)
{
    const auto head = components->GetSimpleHeadController();
    if (!head || head->StopBlower() != kesto::kNoError) {
        return Response::Text(500, "ErrMsg:Failed to stop the blower");
    }
    return Response::Text(200, "OK");
}

OutgoingResponsePtr StartBlower(core::AppComponents* components, const Request& request)
{
    const auto& body = *request.BodyObject<StartBlowerData>();
    if (!body.rpm) {
        // Unlike the text answers around it, this one is a JSON object that carries the text in
        // its "message" member.
        return Response::Error(400, "ErrMsg:RPM is required!");
    }
    // Zero and negative speeds mean stop. This must come before the cast below: as a 32-bit
    // unsigned value, -5 would become 4294967291 rpm.
    if (*body.rpm < 1) {
        return StopBlower(components, request);
    }
    const auto head = components->GetSimpleHeadController();
    if (!head || head->StartBlower(static_cast<unsigned>(*body.rpm)) != kesto::kNoError) {
        return Response::Text(500, "ErrMsg:Failed to start the blower");
    }
    return Response::Text(200, "OK");
}

OutgoingResponsePtr GetBatteryStatus(core::AppComponents* components, const Request&)
{
    const auto power = components->GetPowerManager();
    if (!power) {
        return Unavailable("Battery status");
    }
    // Read once into a snapshot, so the values of one answer belong to the same reading.
    const kesto::BatterySnapshot snapshot = power->GetBatteryData();
    BatteryData answer;
    answer.voltage = snapshot.voltage;
    answer.current = snapshot.current;
    answer.temperature = snapshot.temperature;
    answer.charge = snapshot.charge;
    // Both health values go out as plain numbers, so renumbering them on the power side changes
    // what clients read.
    answer.battery_health = static_cast<std::int32_t>(snapshot.batteryHealth);
    answer.critical_battery_health = static_cast<std::int32_t>(snapshot.criticalBatteryHealth);
    return JsonAnswer(answer);
}

// Asks for the link of wlan0 directly and needs none of the components. No link is not an error:
// the answer is a 200 with two empty texts.
OutgoingResponsePtr GetWifiStatus(core::AppComponents*, const Request&)
{
    WifiInfoData answer;
    const auto link = kesto::WifiInterface::GetLinkStatus(kWifiInterfaceName);
    answer.ssid = link ? link->ssid : std::string();
    answer.strength = link ? link->signal : std::string();
    return JsonAnswer(answer);
}

// The passphrase arrives sealed to the caller's session; the network name and
// key reach the supplicant's file checked and in its own quoting, and the
// programs run without a shell.
OutgoingResponsePtr SetTemporaryWifi(core::AppComponents* components, const Request& request)
{
    const auto& body = *request.BodyObject<WifiData>();
    if (!body.ssid) {
        return MissingMember("ssid");
    }
    if (!body.passphrase) {
        return MissingMember("passphrase");
    }
    const auto users = components->GetUserManager();
    // A missing user manager, a request without a session and a passphrase that does not open with
    // the session's key all end as an empty value, and so in the same 401.
    const auto passphrase = users && request.session.id
                                ? users->DecryptWithSessionKey(*request.session.id, *body.passphrase)
                                : std::nullopt;
    if (!passphrase) {
        return Response::Text(401, "ErrMsg:Failed to decrypt WiFi Password");
    }
    // Name and passphrase are checked only after decryption, so a bad name with an unsealed
    // passphrase is answered 401, not 400. Both checks must stay ahead of ConnectTemporary, which
    // writes the values to the supplicant's file.
    if (!IsValidSsid(*body.ssid)) {
        return Response::Text(400, "ErrMsg:Invalid SSID");
    }
    if (!IsValidPassphrase(*passphrase)) {
        return Response::Text(400, "ErrMsg:Invalid WiFi Password");
    }
    const auto wifi = components->GetWifiInterface();
    if (!wifi) {
        return Unavailable("WiFi");
    }
    kesto::WifiLogin login;
    login.enabled = true;
    login.ssid = *body.ssid;
    // Only networks with a pre-shared key can be joined this way; an open network has no
    // passphrase that would pass the check above.
    login.authMethod = kesto::WifiAuthMethod::kPsk;
    login.passphrase = *passphrase;
    // A failed join is logged and changes nothing in the answer, so OK does not say that the
    // network was reached.
    if (!wifi->ConnectTemporary(login)) {
        LOG(WARNING) << "The temporary network could not be joined";
    }
    return Response::Text(200, "OK");
}

// Builds a row for logged-in users of the given types. It leaves auth at the default of Endpoint,
// where ServiceRow opens it, so a call without a session gets 401. A body, if the route has one,
// is added by the caller.
Endpoint BearerRow(Method method, std::string path, std::string name, std::string summary,
                   std::vector<DocResponse> responses, const std::set<kesto::UserType>& types, Work work)
{
    Endpoint row;
    row.method = method;
    row.path = std::move(path);
    row.name = std::move(name);
    row.check = Check::kAccessRights;
    row.userTypes = types;
    row.doc.summary = std::move(summary);
    row.doc.responses = std::move(responses);
    row.work = std::move(work);
    return row;
}

// The body is read before the session, so a body that does not map is
// answered as such even without one.
template <class T>
Body BodyFirst(std::string name)
{
    // T must be the type the handler asks for with BodyObject, and the name appears in the refusal
    // when the body is missing.
    Body body = JsonBody<T>(std::move(name));
    body.beforeAuth = true;
    return body;
}

// An open GET row that additionally carries the device-on check, which ServiceRow by itself does
// not set.
Endpoint OpenRow(std::string path, std::string name, std::string summary, std::vector<DocResponse> responses,
                 Work work)
{
    Endpoint row = ServiceRow(std::move(path), std::move(name), std::move(summary), std::move(responses),
                              std::move(work));
    row.check = Check::kDeviceOn;
    return row;
}

}  // namespace

// Routes of the service functions, in their declared order.
EndpointList ServiceEndpoints(const RouteContext& /*context*/)
{
    EndpointList rows;
    // Documents a 200 answer; the type is the name of the object the handler passes to JsonAnswer
    // and is not checked against it.
    const auto json = [](const char* type) { return DocResponse{200, "application/json", type}; };
    const DocResponse unavailable{503, "text/plain", "String"};

    auto serial = BearerRow(Method::kPost, "/api/service/serial-number", "SetSerialNumber",
                            "Set the serial number of the device.", TextAnswers({200, 401, 429, 500, 503}),
                            kServiceEngineer, &SetSerialNumber);
    // The body is attached before the row is moved into the list; afterwards the variable no
    // longer holds the row.
    serial.body = BodyFirst<DeviceInfo>("info");
    rows.push_back(std::move(serial));

    // Shares its path with the next row and differs by method: POST starts the self test for a
    // logged-in user, GET reads the result without a session.
    rows.push_back(BearerRow(Method::kPost, "/api/service/self-test", "StartSelfTest",
                             "Start a Self Test of the device", TextAnswers({200, 401, 429, 500, 503}),
                             kSelfTestUsers, &StartSelfTest));
    rows.push_back(OpenRow("/api/service/self-test", "GetSelfTestResult", "Get the Self Test result if ready.",
                           {json("SelfTestResults"), unavailable}, &GetSelfTestResult));
    rows.push_back(OpenRow("/api/service/components", "GetComponents",
                           "Get list of components with name, serial number and usage time", {json("Components")},
                           &GetComponents));

    auto componentSerial = BearerRow(Method::kPost, "/api/service/components/serialnumber",
                                     "SetComponentSerialNumber", "Set a new serial number for a component.",
                                     TextAnswers({200, 401, 429, 500}), kServiceEngineer, &SetComponentSerialNumber);
    componentSerial.body = BodyFirst<ComponentSerialNumber>("component");
    rows.push_back(std::move(componentSerial));

    auto usage = BearerRow(Method::kPost, "/api/service/components/usagetime", "ResetComponentUsageTime",
                           "Reset the usage time for a component to 0s.", TextAnswers({200, 401, 429, 500}),
                           kServiceEngineer, &ResetComponentUsageTime);
    usage.body = BodyFirst<ComponentName>("component");
    rows.push_back(std::move(usage));

    auto start = BearerRow(Method::kPost, "/api/service/start-blower", "StartBlower", "Start blower",
                           TextAnswers({200, 400, 401, 500}), kServiceEngineer, &StartBlower);
    start.body = BodyFirst<StartBlowerData>("start_blower_data");
    rows.push_back(std::move(start));
    // Stopping needs no body, so the row goes into the list directly.
    rows.push_back(BearerRow(Method::kPost, "/api/service/stop-blower", "StopBlower", "Stop blower",
                             TextAnswers({200, 400, 401, 500}), kServiceEngineer, &StopBlower));

    rows.push_back(OpenRow("/api/service/battery-status", "GetBatteryStatus",
                           "Get the current battery status information", {unavailable, json("BatteryData")},
                           &GetBatteryStatus));
    rows.push_back(OpenRow("/api/service/wifi-status", "GetWifiStatus", "Get the current wifi status information",
                           {unavailable, json("WifiInfoData")}, &GetWifiStatus));

    // The answers are spelled out because TextAnswers cannot attach a description, and this 401
    // needs one: a client must not take it for the end of its session.
    auto wifi = BearerRow(Method::kPost, "/api/service/temporary-wifi", "SetTemporaryWifi",
                          "Set a temporary wifi setting",
                          {unavailable, {200, "text/plain", "String"},
                           {401, "text/plain", "String",
                            "\"ErrMsg:Failed to decrypt WiFi Password\": the passphrase was not sealed to this "
                            "session with a nonce it was given (not the token: the session stays)"}},
                          kServiceEngineer, &SetTemporaryWifi);
    wifi.body = BodyFirst<WifiData>("wifi_data");
    rows.push_back(std::move(wifi));
    return rows;
}

}  // namespace korvan::web
