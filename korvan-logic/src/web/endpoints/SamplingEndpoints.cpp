/*
 * Answers web requests that start a sampling run, tell whether the instrument is ready, and return
 * the newest stored run as JSON. Each handler works down a series of refusals, where the first
 * that applies decides the answer, and acts only after the last. A start takes its defaults from
 * the settings and the first calibration point, lets query values replace them, checks the result,
 * and then claims the sampling domain before writing the run's record. If that record cannot be
 * written, the claim is withdrawn. The route table at the end ties the handlers to their paths and
 * documents their answers.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto-power/IPowerManager.h"
#include "kesto-settings/SettingsNode.h"
#include "kesto-settings/SettingsRecords.h"
#include "kesto-utils/Conversions.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/SamplingRecord.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/sampling/ISamplingArchive.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/web/BaseApi.h"
#include "web/endpoints/Endpoints.h"
#include "web/endpoints/SamplingSupport.h"
#include "web/endpoints/ServiceEndpointSupport.h"

namespace korvan::web {

namespace sampling {

// Reads a decimal whole number and accepts it only within the 32-bit range. Reading stops at the
// first character that is no digit, so "15s" gives 15 and "12.7" gives 12, while "abc" and an
// empty text give nothing.
std::optional<std::int64_t> ConvertDelay(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

// Pluses still present after URL decoding become spaces, so "Lid+A" is read as "Lid A".
std::string DecodeLid(const std::string& text)
{
    std::string lid = BaseApi::UrlDecode(text);
    std::replace(lid.begin(), lid.end(), '+', ' ');
    return lid;
}

// Brings a lid name to the form MatchCalibrationPoint compares with: lower case with the prefix
// "lid ". Both "A" and "Lid A" become "lid a"; an empty name becomes the bare prefix.
std::string NormaliseLid(std::string lid)
{
    for (auto& c : lid) {
        // tolower is undefined for negative values other than EOF, which bytes above 127 would be
        // where char is signed; hence the cast to unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lid.size() < 4 || lid.compare(0, 4, "lid ") != 0) {
        lid.insert(0, "lid ");
    }
    return lid;
}

std::shared_ptr<gas::CalibrationPoint> MatchCalibrationPoint(
    const std::vector<std::shared_ptr<gas::CalibrationPoint>>& points, const std::string& lid, float flowRate)
{
    for (const auto& point : points) {
        // The caller checks only the first entry for null, so later ones have to be checked here.
        if (!point) {
            continue;
        }
        std::string pointLid = point->GetLidType();
        for (auto& c : pointLid) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const float difference = std::fabs(point->GetFlowRate() - flowRate);
        if (pointLid == lid && static_cast<double>(difference) < 0.1) {
            return point;
        }
    }
    return nullptr;
}

}  // namespace sampling

namespace {

// A start whose run cannot be kept on the medium answers this and the cause.
const std::string kRunNotRecorded = "ErrMsg:Failed to start sampling. The run cannot be recorded: ";

// Without settings the switches are given as true, so this gate does not refuse. A start is then
// still turned away further on, because absent settings count as an empty list of delays.
kesto::RestAPI ReadRestApi(core::AppComponents& components)
{
    const auto settings = components.GetSettings();
    if (!settings) {
        return kesto::RestAPI{true, true};
    }
    return settings->GetSettingsRepository()->GetSettings().GetValue<kesto::RestAPI>("RestAPI");
}

// The values here apply only when there are no configurations; otherwise ReadConstraints
// overwrites all four. Both ends of a range are allowed: with these values a delay of 300 seconds
// passes and 301 is refused.
struct Constraints {
    int minDelay = 0;
    int maxDelay = 300;
    float minVolume = 50.0F;
    float maxVolume = 1000.0F;
};

Constraints ReadConstraints(core::AppComponents& components)
{
    Constraints constraints;
    if (const auto configurations = components.GetConfigurations()) {
        const auto& section = configurations->GetSamplingConstraints();
        constraints.minDelay = section.GetMinDelay();
        constraints.maxDelay = section.GetMaxDelay();
        constraints.minVolume = section.GetMinVolume();
        constraints.maxVolume = section.GetMaxVolume();
    }
    return constraints;
}

// The order of the checks decides which answer a caller gets when several apply. Text that cannot
// be converted is only logged and leaves the default in place, whereas a converted value outside
// the limits is refused with 400.
OutgoingResponsePtr StartSampling(core::AppComponents* components, const Request& request)
{
    if (auto refusal = BaseApi::CheckDeviceIsOn(components->GetDevicePowerState().get())) {
        return refusal;
    }
    const auto controller = components->GetAppController();
    if (!ReadRestApi(*components).AllowSamplingStart || controller->IsInDomainStartupWarnings()) {
        return Response::Text(500, "ErrMsg:Device in warning state");
    }
    const auto head = components->GetSimpleHeadController();
    if (!head || !head->IsSamplingAllowed()) {
        return Response::Text(500, "ErrMsg:Sampling is not allowed");
    }
    const auto power = components->GetPowerManager();
    // Only a charge of exactly zero refuses the start, and without a power manager the check is
    // skipped.
    if (power && power->GetStateOfCharge() == 0.0F) {
        return Response::Text(500, "ErrMsg:Insufficient battery");
    }
    if (controller->IsBusy()) {
        return Response::Text(429, "ErrMsg:Failed to start sampling. Instrument is busy");
    }
    const auto settings = components->GetSettings();
    // Absent settings yield an empty list, so the return just below also protects the later use of
    // the settings pointer for the volumes.
    const auto delays = settings ? settings->GetDelays() : std::vector<kesto::Delay>{};
    if (delays.empty()) {
        return Response::Text(500, "ErrMsg:No default delay is configured");
    }
    const auto volumes = settings->GetVolumes();
    if (volumes.empty()) {
        return Response::Text(500, "ErrMsg:No default volume is configured");
    }
    const auto points = head->GetCalibrationPoints();
    if (points.empty() || !points.front()) {
        return Response::Text(500, "ErrMsg:No default calibration point is configured");
    }

    // The first entry of each list is the default, so reordering the settings or the calibration
    // points changes what a start without parameters does.
    std::int64_t delay = delays.front().Duration;
    float volume = volumes.front().Volume;
    std::string lid = points.front()->GetLidType();
    float flowRate = points.front()->GetFlowRate();

    if (const auto text = request.QueryValue("delay")) {
        if (const auto value = sampling::ConvertDelay(*text)) {
            delay = *value;
        } else {
            LOG(WARNING) << "Could not convert delay";
        }
    }
    if (const auto text = request.QueryValue("volume")) {
        if (const auto value = kesto::ReadFloat(*text)) {
            volume = *value;
        } else {
            LOG(WARNING) << "Could not convert volume";
        }
    }
    // A lid has no conversion that could fail; an unknown name shows up later, when no calibration
    // point matches.
    if (const auto text = request.QueryValue("lid")) {
        lid = sampling::DecodeLid(*text);
    }
    if (const auto text = request.QueryValue("flow_rate")) {
        if (const auto value = kesto::ReadFloat(*text)) {
            flowRate = *value;
        } else {
            LOG(WARNING) << "Could not convert flow rate";
        }
    }
    // Applied to the default as well as to a requested lid, since both go through the same
    // comparison.
    lid = sampling::NormaliseLid(lid);

    const auto constraints = ReadConstraints(*components);
    if (delay < constraints.minDelay || delay > constraints.maxDelay) {
        return Response::Text(400, "ErrMsg:Invalid delay");
    }
    // Not-a-number passes both comparisons; a run without a volume is no run.
    if (std::isnan(volume) || volume < constraints.minVolume || volume > constraints.maxVolume) {
        return Response::Text(400, "ErrMsg:Invalid volume");
    }
    // Lid and flow rate must belong to one point, even if only one was requested. With "Lid A" at
    // 100 first and "Lid B" at 50 second, asking for lid B alone looks for B at 100 and is
    // refused; flow_rate=50 has to come with it.
    const auto point = sampling::MatchCalibrationPoint(head->GetCalibrationPoints(), lid, flowRate);
    if (!point) {
        return Response::Text(400, "ErrMsg:Invalid calibration point");
    }
    auto status = std::make_unique<WritableSamplingStatus>();
    status->SetParameters(std::chrono::seconds(delay), volume, point, std::chrono::seconds(0), 0);
    // Kept on disk from the answer on, as the run's start keeps it: a run cut
    // off before it began is recorded as interrupted at the next start, as
    // one cut off later is. Timed from the request until the run begins. The
    // run is the requester's (nobody's for an anonymous request), whoever is
    // logged in meanwhile.
    SamplingSummary requested =
        core::MakeSamplingRecord(*components, *status, controller->RequesterOf(request.session.id));
    // Must be read before the status is moved into the controller's request, which leaves this
    // pointer null.
    requested.startTime = status->RunTimeNow();
    // The domain is requested before the record is written, so a refused request leaves no record
    // behind.
    if (const auto refusal = controller->RequestSamplingDomain("SamplingRunningNonInteractive", std::move(status),
                                                               request.session.id)) {
        return Response::Text(500, *refusal);
    }
    // Without an archive this step is skipped and the start is still answered as successful.
    if (const auto archive = components->GetSamplingArchive(); archive && !archive->BeginRun(requested)) {
        // A run that cannot be recorded is not started, and the requester is
        // told so rather than that it started.
        const std::string reason = std::strerror(errno);
        // The system's reason was copied first because logging may itself change errno.
        LOG(ERROR) << "The requested sampling run could not be kept before its answer: not started";
        // The controller has already accepted the request at this point, so answering with an
        // error alone would leave it standing.
        controller->WithdrawSamplingRequest();
        return Response::Text(500, kRunNotRecorded + reason);
    }
    return Response::Text(200, "Sampling started");
}

// "ready" covers power, a busy controller and errors only. StartSampling also looks at the
// settings switch, startup warnings, the battery and the parameters, so it can still refuse
// afterwards.
OutgoingResponsePtr DeviceState(core::AppComponents* components, const Request&)
{
    if (auto refusal = BaseApi::CheckDeviceIsOn(components->GetDevicePowerState().get())) {
        return refusal;
    }
    const auto controller = components->GetAppController();
    if (controller->IsBusy()) {
        return Response::Text(429, "ErrMsg:Instrument is busy");
    }
    // A missing head is not an error here; only its last exception is then left out of the check.
    const auto head = components->GetSimpleHeadController();
    // Any error code means the instrument stands on its error screen, whatever
    // the code's sign: "The instrument has no memory left" (46694) among them,
    // where no run could be stored.
    if (controller->GetErrorCode() != kesto::kNoError || (head && head->GetLastException())) {
        return Response::Text(500, "ErrMsg:Device is in error state");
    }
    return Response::Text(200, "ready");
}

OutgoingResponsePtr LastResult(core::AppComponents* components, const Request&)
{
    if (auto refusal = BaseApi::CheckDeviceIsOn(components->GetDevicePowerState().get())) {
        return refusal;
    }
    const auto controller = components->GetAppController();
    if (!ReadRestApi(*components).AllowSamplingLastResult || controller->IsInDomainStartupWarnings()) {
        return Response::Text(500, "ErrMsg:Not allowed");
    }
    if (controller->IsBusy()) {
        return Response::Text(429, "ErrMsg:Instrument is busy");
    }
    std::vector<SamplingSummary> summaries;
    const auto archive = components->GetSamplingArchive();
    // A missing archive, a failed read and an empty result share one answer. The size check also
    // ensures that there is a front element to return.
    if (!archive || !archive->GetSamplings(summaries, false, 1, 0) || summaries.size() != 1) {
        return Response::Text(400, "ErrMsg:No sample available");
    }
    return Response::Text(200, summaries.front().ToWebJson());
}

}  // namespace

// Routes of the sampling. Open, as automation calls them without a session and
// the "RestAPI" setting gates them; a cross-site browser request is refused all
// the same, so a foreign page cannot start a run.
EndpointList SamplingEndpoints(const RouteContext& /*context*/)
{
    EndpointList rows;
    Endpoint start = ServiceRow("/api/sampling/start", "StartSampling", "Start sampling",
                                TextAnswers({200, 400, 401, 429, 500, 503}), StartSampling);
    // Replaces the general cause of the 500 answer with the particular ones of a start. The text
    // reuses kRunNotRecorded, so the documentation and the real answer cannot drift apart.
    for (auto& answer : start.doc.responses) {
        if (answer.status == 500) {
            answer.cause = std::string("not started; the text says why: the instrument's state (a warning or error, ") +
                           "sampling not allowed now, too little battery), no default delay, volume or calibration " +
                           "point configured, or \"" + kRunNotRecorded + "\" and the system's reason when the run's " +
                           "record could not be kept on the medium before the answer (nothing was started)";
        }
    }
    // Read by the work from the query itself, so any text reaches it.
    start.params = {
        {"delay", ParamKind::kQuery, ParamType::kInt32, false, std::nullopt,
         "Seconds after which the sampling shall start", true},
        {"volume", ParamKind::kQuery, ParamType::kInt32, false, std::nullopt, "Sampling volume", true},
        {"flow_rate", ParamKind::kQuery, ParamType::kInt32, false, std::nullopt, "Sampling flow rate", true},
        {"lid", ParamKind::kQuery, ParamType::kString, false, std::nullopt, "Lid type used to measure", true},
    };
    // The row is moved away here, so its answers and parameters have to be complete before this
    // line.
    rows.push_back(std::move(start));
    Endpoint last = ServiceRow("/api/sampling/last-result", "LastResult", "Get content of last sampling",
                               TextAnswers({200, 400, 429, 500}), LastResult);
    // This text repeats by hand the fields of the JSON that ToWebJson produces, so a change there
    // needs one here too.
    last.doc.description =
        "The newest run's record as JSON: start_time, end_time, timezone, username, userrole, volume, cycles, "
        "inter_delay, initial_delay, flowrate, lid_type, sn, status, and label, plate_sn, lid_sn, location, "
        "samplingnote where set. A run cut off by a crash or power loss adds \"interrupted\": true and, where "
        "its progress was kept, \"volume_drawn\" (litres drawn, one decimal) with end_time the time it was "
        "kept.";
    rows.push_back(std::move(last));
    rows.push_back(ServiceRow("api/device-state", "DeviceState", "If sampling is possible in current state",
                              TextAnswers({200, 429, 500, 503}), DeviceState));
    return rows;
}

}  // namespace korvan::web
