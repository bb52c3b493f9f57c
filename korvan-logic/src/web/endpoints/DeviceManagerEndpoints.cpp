/*
 * Builds the web routes for the device clock, its time zones, the browser's refresh request, the
 * app log answer and the manual timer check. A handler gets the shared components and the request,
 * asks a controller, manager or settings object that the components hand out, and turns the
 * outcome into a status code with text or JSON. The handlers keep no state between requests. Two
 * row helpers decide whether a route needs a service user or is open, and the function at the end
 * adjusts single rows before it moves them into the list.
 */
#include <string>
#include <utility>
#include <vector>

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/GlobalStatus.h"
#include "korvan-logic/core/domains/StateDomainManualTimerCheck.h"
#include "korvan-logic/device/DeviceManager.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/web/DtoBody.h"
#include "korvan-logic/web/Dtos.h"
#include "kesto-utils/SystemTime.h"
#include "web/endpoints/Endpoints.h"
#include "web/endpoints/ServiceEndpointSupport.h"

namespace korvan::web {
namespace {

const std::set<kesto::UserType> kDeviceManagerUsers{kesto::UserType::kSysAdmin, kesto::UserType::kServiceEngineer};

// The clock is set only to a time after this build's era began and before
// 2100: a mistyped or zero time would otherwise reorder the audit trail.
constexpr std::int64_t kEarliestClock = 1704067200;  // 2024-01-01T00:00:00Z
// An exclusive bound: 4102444799 is the last second SetClock accepts, while kEarliestClock itself
// is accepted.
constexpr std::int64_t kLatestClock = 4102444800;    // 2100-01-01T00:00:00Z

OutgoingResponsePtr ManualTimerCheckProgress(core::AppComponents* components, const Request&)
{
    ManualTimerCheckProgressDTO progress;
    // 1 means the controller is in the check right now. 0 does not tell a finished check from one
    // that was never started.
    progress.state = components->GetAppController()->IsInDomainManualTimerCheck() ? 1 : 0;
    return JsonAnswer(progress);
}

OutgoingResponsePtr StartManualTimerCheck(core::AppComponents* components, const Request& request)
{
    const auto controller = components->GetAppController();
    // Busy gets its own 429, so the client can tell "try later" from a refusal by RequestDomain,
    // which becomes a 500.
    if (controller->IsBusy()) {
        return Response::Text(429, "Err:Failed to start manual timer check. Instrument is busy");
    }
    // RequestDomain returns a value only when it refuses, and that text goes to the client
    // unchanged. The 200 below therefore means that the request was taken, not that the check has
    // finished; the progress route tells that.
    if (const auto refusal = controller->RequestDomain(core::StateDomainManualTimerCheck::kName, request.session.id)) {
        return Response::Text(500, *refusal);
    }
    return Response::Text(200, "OK");
}

// The list is made once, at start-up, inside this process; a request only copies it.
OutgoingResponsePtr GetTimeZones(core::AppComponents* components, const Request&)
{
    const auto deviceManager = components->GetDeviceManager();
    std::vector<std::pair<std::string, std::string>> zones;
    // Without a device manager the list comes straight from SystemTime, so a missing manager alone
    // is no error here.
    const bool listed = deviceManager ? deviceManager->GetTimeZones(&zones) : kesto::SystemTime::GetTimeZones(&zones);
    if (!listed) {
        return Response::Text(500, "ErrMsg:Failed to fetch timezone list");
    }
    TimeZones answer;
    // The list must exist before the loop appends through it. With no zones the client then gets
    // an empty list instead of an unset field.
    answer.timeZones.emplace();
    for (auto& [name, offset] : zones) {
        TimeZone zone;
        // The strings can be moved out because zones is a local vector that nobody reads after the
        // loop.
        zone.tz = std::move(name);
        zone.offset = std::move(offset);
        answer.timeZones->push_back(std::move(zone));
    }
    return JsonAnswer(answer);
}

OutgoingResponsePtr SetClock(core::AppComponents* components, const Request& request)
{
    // Busy is tested before the body, so a malformed setting sent to a busy instrument gets 429
    // and not 400.
    if (components->GetAppController()->IsBusy()) {
        return Response::Text(429, "ErrMsg:Failed to set the clock. Instrument is busy");
    }
    const auto* setting = request.BodyObject<ClockSetting>();
    // Both levels are tested before the dereference below: a body without a ClockSetting and a
    // ClockSetting without a time get the same 400.
    if (!setting || !setting->unixTime) {
        return Response::Text(400, "ErrMsg:utcTime is required");
    }
    const std::int64_t time = *setting->unixTime;
    // A time of 0 fails the first test, 1704067200 passes both, and 4102444800 fails the second.
    // The range is checked before the manager is asked, so a refused time never reaches the
    // hardware clock.
    if (time < kEarliestClock || time >= kLatestClock) {
        return Response::Text(400, "ErrMsg:utcTime is out of range");
    }
    const auto deviceManager = components->GetDeviceManager();
    // There is no fallback as in GetTimeZones: a missing manager and a failed write both end in
    // this 500.
    if (!deviceManager || !deviceManager->SetClock(static_cast<kesto::DateTime>(time))) {
        return Response::Text(500, "ErrMsg:Failed to write hardware clock");
    }
    return Response::Text(200, "OK");
}

OutgoingResponsePtr GetClock(core::AppComponents* components, const Request&)
{
    // The clock is read once, so the number and both strings in the answer describe the same
    // instant.
    const kesto::DateTime now = kesto::SystemTime::GetRealtimeUtcClock();
    ClockSetting clock;
    clock.unixTime = static_cast<std::int64_t>(now);
    // The settings supply the localized format. Without them the strings are set but empty, and
    // the Unix time is still sent.
    if (const auto settings = components->GetSettings()) {
        clock.dateString = settings->GetLocalizedDate(now);
        clock.timeString = settings->GetLocalizedTime(now);
    } else {
        clock.dateString = "";
        clock.timeString = "";
    }
    return JsonAnswer(clock);
}

OutgoingResponsePtr ForceRefresh(core::AppComponents* components, const Request&)
{
    RefreshRequest answer;
    const auto status = components->GetGlobalStatus();
    // Without a status object the answer is a plain false, not an error.
    answer.refresh = status ? status->TakeRefreshRequest() : false;
    return JsonAnswer(answer);
}

OutgoingResponsePtr AppLog(core::AppComponents*, const Request&)
{
    return Response::Text(400, "ErrMsg:No log file available");
}

// Fills only what all rows have in common. Check, auth, user types, body and hand-off keep the
// defaults of Endpoint until a helper below or the route list sets them.
Endpoint Row(Method method, std::string path, std::string name, std::string summary,
             std::vector<DocResponse> responses, Work work)
{
    Endpoint row;
    row.method = method;
    row.path = std::move(path);
    row.name = std::move(name);
    row.doc.summary = std::move(summary);
    row.doc.responses = std::move(responses);
    row.work = std::move(work);
    return row;
}

// A Bearer row of the service users: device on, logged in, user type.
Endpoint ServiceUserRow(Method method, std::string path, std::string name, std::string summary,
                        std::vector<DocResponse> responses, Work work)
{
    Endpoint row = Row(method, std::move(path), std::move(name), std::move(summary), std::move(responses),
                       std::move(work));
    row.check = Check::kAccessRights;
    row.userTypes = kDeviceManagerUsers;
    return row;
}

// An open row: the browser reads the clock, its time zones and its refresh
// request before anybody logs in.
Endpoint OpenRow(std::string path, std::string name, std::string summary, std::vector<DocResponse> responses,
                 Work work)
{
    Endpoint row = Row(Method::kGet, std::move(path), std::move(name), std::move(summary), std::move(responses),
                       std::move(work));
    // Only the login requirement is lifted here. A route that also depends on the device has to
    // set its check itself, as the time zones and the clock do.
    row.auth = Auth::kOpen;
    return row;
}

}  // namespace

// Routes of the device manager and the manual timer check.
EndpointList DeviceManagerEndpoints(const RouteContext& /*context*/)
{
    EndpointList rows;
    rows.push_back(ServiceUserRow(Method::kGet, "/api/manual-time-check/progress", "ManualTimerCheckProgress",
                                  "Get the manual timer check progress.",
                                  {{200, "application/json", "ManualTimerCheckProgressDTO"},
                                   {503, "text/plain", "String"}},
                                  ManualTimerCheckProgress));
    rows.push_back(ServiceUserRow(Method::kGet, "/api/manual-time-check/start", "StartManualTimerCheck",
                                  "Start the manual timer check.", TextAnswers({200, 429, 500, 503}),
                                  StartManualTimerCheck));

    Endpoint zones = OpenRow("/api/device-manager/time-zones", "GetTimeZones", "Get the the devices time zone.",
                             {{200, "application/json", "TimeZones"}, {500, "text/plain", "String"},
                              {503, "text/plain", "String"}},
                             GetTimeZones);
    zones.check = Check::kDeviceOn;
    rows.push_back(std::move(zones));

    // The clock path is used twice and told apart by method: setting it needs a service user,
    // reading it is open.
    Endpoint setClock = ServiceUserRow(Method::kPost, "/api/device-manager/clock", "SetClock",
                                       "Set the current time as unix timestamp.",
                                       TextAnswers({200, 400, 401, 429, 500, 503}), SetClock);
    // This type has to stay the one SetClock asks BodyObject for; only the template argument ties
    // the two together.
    setClock.body = JsonBody<ClockSetting>("setting");
    rows.push_back(std::move(setClock));

    Endpoint getClock =
        OpenRow("/api/device-manager/clock", "GetClock",
                "Get the the current time of the device RTC as a UTC Unix timestamp.",
                {{200, "application/json", "ClockSetting"}, {503, "text/plain", "String"}}, GetClock);
    getClock.check = Check::kDeviceOn;
    // Reading the clock is marked as no activity, as is the refresh read below, while the time
    // zones read keeps the default.
    getClock.handOff.countsAsActivity = false;
    rows.push_back(std::move(getClock));

    Endpoint refresh = OpenRow("/api/device-manager/refresh", "ForceRefresh", "Force frontend to refresh page",
                               {{200, "application/json", "RefreshRequest"}}, ForceRefresh);
    refresh.handOff.countsAsActivity = false;
    rows.push_back(std::move(refresh));

    Endpoint log = OpenRow("/api/device-manager/app-log", "AppLog", "Download Korvan App Log",
                           TextAnswers({200, 400}), AppLog);
    // The hand-off gets a name of its own here, apart from the row's name AppLog; the other rows
    // leave it at the default.
    log.handOff.name = "ReadAppLog";
    rows.push_back(std::move(log));
    return rows;
}

}  // namespace korvan::web
