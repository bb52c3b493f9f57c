/*
 * Lets service users start a flow calibration and follow it, and read and sign the certificates
 * kept by the head controller. Starting checks the request's points and passes them to the
 * application controller; progress, points and certificates are copied into DTOs for the browser.
 * Signing first checks the session's user, the password and the certificate, then hands over to a
 * state object shared by both signing routes. That object powers the head on, starts the
 * asynchronous job and gives up its pending mark when the job ends. The answer to a signing
 * request goes out without waiting for the job, so its success means started, not signed.
 */
#include <sigc++/trackable.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "head_generated.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/Signal.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/gas/calibration/CertificateJson.h"
#include "korvan-logic/gas/calibration/FlowCertificateData.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/DtoBody.h"
#include "korvan-logic/web/Dtos.h"
#include "web/endpoints/Endpoints.h"
#include "web/endpoints/PasswordHashSupport.h"
#include "web/endpoints/PasswordLimits.h"
#include "web/endpoints/ServiceEndpointSupport.h"

namespace korvan::web {
namespace {

// Row copies this set into each route of the group, so changing it changes who may read as well as
// who may start or sign.
const std::set<kesto::UserType> kCalibrators = {kesto::UserType::kSysAdmin, kesto::UserType::kServiceEngineer};

std::string OperationModeText(std::uint8_t mode)
{
    static const char* const kNames[] = {"SLPM", "LPM", "NLPM", "RPML"};
    // The limit has to grow with the table above. Mode 0 gives "SLPM", mode 3 gives "RPML", and 4
    // or more gives "Undefined" instead of reading past the end.
    return mode < 4 ? kNames[mode] : "Undefined";
}

// One signing at a time: from the accepted request until the head has the
// signed certificate (or the road ended on the way), others are told to wait.
// The head controller's job signal is connected once, on the first signing.
class SigningState : public sigc::trackable {
public:
    // SigningWork must ask this before it calls Start, because Start does not check it and would
    // overwrite the type and signer of a signing under way.
    bool IsPending() const { return pending_; }

    // The head must not be null, as it is dereferenced below. The call returns without waiting for
    // the signature: the power callback starts the job, and the job signal ends it.
    void Start(std::shared_ptr<gas::ISimpleHeadController> head, Head::CertificateType type, kesto::UserName signer)
    {
        // When the head controller has been replaced, the old connection is cut with the old
        // controller's key before head_ changes. Otherwise the old controller could still report
        // here and end a signing that runs on the new one.
        if (head_ != head) {
            if (head_ && connection_) {
                if (auto* jobs = head_->GetAsyncJobCompleted()) {
                    jobs->Disconnect(*connection_);
                }
            }
            connection_.reset();
            head_ = std::move(head);
        }
        // A later signing on the same head keeps its connection, so one finished job is reported
        // once. If the head has no signal to offer, the key stays empty and the next Start tries
        // again.
        if (!connection_) {
            if (auto* jobs = head_->GetAsyncJobCompleted()) {
                // The class is a sigc::trackable, so sigc slots bound to this object are cleared
                // when it is destroyed instead of calling into freed memory.
                connection_ = jobs->Connect(sigc::mem_fun(*this, &SigningState::OnAsyncJobDone));
            }
        }
        // All fields are set before the head is turned on. The callback then finds them complete
        // even if it runs inside that call; with pending_ still false it would return without
        // signing.
        type_ = type;
        signer_ = std::move(signer);
        pending_ = true;
        awaitingJob_ = false;
        head_->TurnOnSimpleHead(sigc::mem_fun(*this, &SigningState::OnSimpleHeadReadyForSigning));
    }

private:
    void OnSimpleHeadReadyForSigning(SimpleHeadPowerStateId state)
    {
        // A power report counts only while a signing waits for the head. Reports that come after
        // the job has started, or with no signing pending, are ignored, so one request does not
        // sign twice.
        if (!pending_ || awaitingJob_) {
            return;
        }
        // Giving up must clear pending_, or each later request would be told to wait. The client
        // already has its answer by now, so only the log shows this failure.
        if (state != SimpleHeadPowerStateId::Ready) {
            LOG(ERROR) << "Failed to turn on head for signing certificate";
            pending_ = false;
            return;
        }
        head_->SignCertificateAsync(type_, signer_);
        // Nothing was started when the head controller refused (audited there).
        awaitingJob_ = head_->IsAsyncJobRunning();
        // From here both flags agree: true waits for OnAsyncJobDone, false lets the next request
        // in at once.
        pending_ = awaitingJob_;
    }

    void OnAsyncJobDone(bool success, gas::SimpleHeadControllerAsyncJob job)
    {
        // The signal also carries other kinds of jobs. Those must not end a signing that is still
        // waiting for its own result.
        if (job != gas::SimpleHeadControllerAsyncJob::SetCertificate) {
            return;
        }
        if (!success) {
            LOG(ERROR) << "Failed to sign certificate";
        }
        // A failed job frees the state just like a successful one, so signing can be tried again.
        // A SetCertificate job that was not started from here finds awaitingJob_ false and leaves
        // the flags alone.
        if (awaitingJob_) {
            awaitingJob_ = false;
            pending_ = false;
        }
    }

    // Shared ownership keeps the controller alive between the request and its callbacks, and after
    // that until another controller takes its place.
    std::shared_ptr<gas::ISimpleHeadController> head_;
    // The key needed to disconnect from head_; empty means not connected.
    std::optional<kesto::Signal<bool, gas::SimpleHeadControllerAsyncJob>::SlotKey> connection_;
    Head::CertificateType type_ = Head::CertificateType::kFlowAsLeft;
    kesto::UserName signer_;
    bool pending_ = false;
    // Set only while pending_ is set too. pending_ alone means waiting for the head to power up;
    // both together mean waiting for the job.
    bool awaitingJob_ = false;
};

OutgoingResponsePtr StartFlowCalibration(core::AppComponents* components, const Request& request)
{
    const auto controller = components->GetAppController();
    if (controller->IsBusy()) {
        return Response::Text(429, "Err:Failed to start flow certificate. Instrument is busy");
    }
    const auto* data = request.BodyObject<StartCalibrationData>();
    if (!data->calibrationType) {
        throw HttpError(400, "ErrMsg:FlowCalibration type is required!");
    }
    if (!data->calibrationPoints) {
        throw HttpError(400, "ErrMsg:FlowCalibration points are required");
    }
    // An empty list is refused like an absent one, so no run without points reaches the
    // controller.
    if (data->calibrationPoints->empty()) {
        return Response::Text(400, "ErrMsg:FlowCalibration points are required");
    }
    // Only As-Found and As-Left are calibrations; anything else would run every
    // point only to fail at the certificate.
    const int type = *data->calibrationType;
    if (type != static_cast<int>(gas::CalibrationType::kAsFound) &&
        type != static_cast<int>(gas::CalibrationType::kAsLeft)) {
        return Response::Text(400, "ErrMsg:Invalid calibration type");
    }
    std::vector<std::shared_ptr<gas::CalibrationPoint>> points;
    for (const auto& entry : *data->calibrationPoints) {
        // The fields are tested for presence before their values are used, and the flow rate must
        // also be a finite number. One bad entry refuses the whole request; nothing has been
        // started at this point.
        if (!entry || !entry->slot || !entry->lidType || !entry->targetFlowRate ||
            !std::isfinite(*entry->targetFlowRate)) {
            return Response::Text(400, "ErrMsg:Invalid calibration point");
        }
        // The unit is the instrument's: every point runs in operation mode 0.
        points.push_back(std::make_shared<gas::CalibrationPoint>(*entry->lidType, *entry->targetFlowRate, 0,
                                                                 static_cast<std::int32_t>(*entry->slot)));
    }
    // A missing performAdjustment counts as false, so an adjustment is requested only when the
    // client says so.
    if (!controller->OnWebStartFlowCalibration(type, data->performAdjustment.value_or(false), points)) {
        return Response::Text(500, "ErrMsg:Failed to start calibration");
    }
    // The browser that started the run may relay its anemometer during it.
    if (const auto anemometer = components->GetAnemometerController(); anemometer && request.session.id) {
        // Recorded only after the controller has accepted the run, so a refused start leaves no
        // session behind. Without an anemometer controller or a session id the run still goes on
        // and the answer is still OK.
        anemometer->RecordWebCalibration(*request.session.id);
    }
    return Response::Text(200, "OK");
}

OutgoingResponsePtr FlowCalibrationProgress(core::AppComponents* components, const Request&)
{
    // One snapshot is taken and copied, so step, step count and status in an answer belong to the
    // same call.
    const auto progress = components->GetAppController()->GetFlowCalibrationProgress();
    CalibrationProgressData data;
    data.status = progress.status;
    data.calibrationType = progress.calibrationType;
    data.currentProcedure = progress.currentProcedure;
    data.currentStep = progress.currentStep;
    data.stepCount = progress.stepCount;
    return JsonAnswer(data);
}

OutgoingResponsePtr GetFlowCalibrationPoints(core::AppComponents* components, const Request&)
{
    std::vector<CalibrationPoint> list;
    // Without configurations the client gets an empty array with status 200, not an error.
    if (const auto configurations = components->GetConfigurations()) {
        for (const auto& point : configurations->GetCalibrationPoints().GetCalibrationPoints()) {
            CalibrationPoint entry;
            entry.slot = static_cast<std::uint32_t>(point.adjustmentSlot);
            entry.lidType = point.lidType;
            // The number becomes a unit name for display: a configured mode of 1 is sent as "LPM".
            entry.operationalUnit = OperationModeText(point.operationMode);
            entry.targetFlowRate = point.flowRate;
            list.push_back(std::move(entry));
        }
    }
    return Response::Json(200, dto::ToJsonArray(list));
}

// Order and count are kept, so a position in the source vector is the same position in the answer;
// an empty vector gives an empty list. ToFloatList works the same way.
dto::ListOf<std::string> ToStringList(const std::vector<std::string>& values)
{
    dto::List<std::string> list;
    for (const auto& value : values) {
        list.emplace_back(value);
    }
    return list;
}

dto::ListOf<float> ToFloatList(const std::vector<float>& values)
{
    dto::List<float> list;
    for (const float value : values) {
        list.emplace_back(value);
    }
    return list;
}

// Turns the nested certificate JSON into one flat DTO. The small lambdas bind the certificate, so
// each line below names just a section and a key: text reads one string, texts and floats read
// lists. The keys are plain strings, so a misspelt one is not caught at compile time.
OutgoingResponsePtr CreateCertificateDataDto(Head::CertificateType type, const Json::Value& certificate)
{
    using gas::FlowCertificateData;
    const auto text = [&certificate](const char* section, const char* key) {
        return CertificateJson::GetString(certificate, section, key);
    };
    const auto texts = [&certificate](const char* section, const char* key) {
        return ToStringList(FlowCertificateData::GetStringList(certificate, section, key));
    };
    const auto floats = [&certificate](const char* section, const char* key) {
        return ToFloatList(FlowCertificateData::GetFloatList(certificate, section, key));
    };
    CertificateData data;
    // The label comes from the route's type, not from the JSON. Any other type is logged and
    // leaves the label unset, while the rest of the answer is still filled in.
    if (type == Head::CertificateType::kFlowAsLeft) {
        data.certificateType = "As-Left";
    } else if (type == Head::CertificateType::kFlowAsFound) {
        data.certificateType = "As-Found";
    } else {
        LOG(ERROR) << "Unexpected certificate type";
    }
    data.examinee = text("Device", "Designation");
    data.instrumentType = text("Device", "Type");
    data.instrumentLabel = text("Device", "InstrumentLabel");
    Address address;
    // Both levels are checked to be objects first, because JsonCpp does not allow a lookup by key
    // on, say, a string or an array. If only the address is missing, the pointer leads to a null
    // value, which the isArray test below turns away.
    const Json::Value* lines = certificate.isObject() && certificate["Device"].isObject()
                                   ? &certificate["Device"]["CustomerAddress"]
                                   : nullptr;
    const auto line = [lines](Json::ArrayIndex index) -> std::string {
        // An absent or unusable line becomes an empty string. With two address lines, line(2)
        // finds index 2 not below size 2 and returns "". The convertibility test keeps asString
        // from throwing on a nested object or array.
        if (lines == nullptr || !lines->isArray() || index >= lines->size() ||
            !(*lines)[index].isConvertibleTo(Json::stringValue)) {
            return {};
        }
        return (*lines)[index].asString();
    };
    address.line1 = line(0);
    address.line2 = line(1);
    address.line3 = line(2);
    data.customerAddress = address;
    data.headUniqueId = text("Head", "UniqueId");
    data.headFwVersion = text("Head", "FwVersion");
    data.baseSerialNumber = text("Base", "SerialNumber");
    data.baseHwVersion = text("Base", "HwVersion");
    data.baseFwVersion = text("Base", "FwVersion");
    // The certificate holds the date both as a number and as text. Both are copied as stored; the
    // text is not worked out from the number here.
    data.calibrationDate = CertificateJson::GetInt64(certificate, "Calibration", "CalibrationDate");
    data.calibrationDateString = text("Calibration", "CalibrationDateString");
    data.calibrationUserName = text("Calibration", "UserName");
    data.calibrationCompany = text("Calibration", "Company");
    data.calibrationCertificateId = text("Calibration", "CertificateId");
    data.calibrationResult = texts("Calibration", "Result");
    data.lastAdjustmentDate = CertificateJson::GetInt64(certificate, "Calibration", "LastAdjustmentDate");
    data.lastAdjustmentDateString = text("Calibration", "LastAdjustmentDateString");
    data.lastAdjustmentReferenceDeviceSerialNumber = text("Calibration", "LastAdjustmentReferenceDeviceSerialNumber");
    // The Anemometer section fills the referenceDevice fields. They are read as lists, unlike the
    // single texts of the head and the base.
    data.referenceDeviceType = texts("Anemometer", "AnemometerType");
    data.referenceDeviceSerialNumber = texts("Anemometer", "SerialNumber");
    data.referenceDeviceHwVersion = texts("Anemometer", "HwVersion");
    data.referenceDeviceFwVersion = texts("Anemometer", "FwVersion");
    data.referenceDeviceCalibrationDate = texts("Anemometer", "CalibrationDate");
    data.relativeDeviations = floats("Calibration", "RelativeDeviation");
    data.referenceMeasurementsFlow = floats("ReferenceMeasurements", "Flow");
    data.referenceMeasurementsPressure = floats("ReferenceMeasurements", "Pressure");
    data.referenceMeasurementsTemperature = floats("ReferenceMeasurements", "Temperature");
    data.referenceMeasurementsHumidity = floats("ReferenceMeasurements", "Humidity");
    // The operation mode is one text for the whole certificate, while lid types, slots and
    // measured values are lists.
    data.measurementsOperationMode = text("Measurements", "OperationMode");
    data.measurementsLidType = texts("Measurements", "LidType");
    data.measurementsSlot = texts("Measurements", "Slot");
    data.measurementsTargetFlow = floats("Measurements", "TargetFlow");
    data.measurementsFlow = floats("Measurements", "Flow");
    data.measurementsPressure = floats("Measurements", "Pressure");
    data.measurementsTemperature = floats("Measurements", "Temperature");
    data.measurementsHumidity = floats("Measurements", "Humidity");
    return JsonAnswer(data);
}

// Any type other than as-left is treated as as-found, so callers must pass one of these two, as
// the routes below do. An empty result means that the controller has no such certificate.
std::optional<Json::Value> CachedCertificate(gas::ISimpleHeadController& head, Head::CertificateType type)
{
    return type == Head::CertificateType::kFlowAsLeft ? head.GetFlowCertificateAsLeft()
                                                       : head.GetFlowCertificateAsFound();
}

// Binds a certificate type and an error text into a handler, so one body serves both read routes.
// A missing head controller and a missing certificate give the same 400 with that text.
Work CertificateWork(Head::CertificateType type, std::string missing)
{
    return [type, missing](core::AppComponents* components, const Request&) -> OutgoingResponsePtr {
        const auto head = components->GetSimpleHeadController();
        const auto certificate = head ? CachedCertificate(*head, type) : std::nullopt;
        if (!certificate) {
            return Response::Text(400, missing);
        }
        return CreateCertificateDataDto(type, *certificate);
    };
}

// The handler holds its own shared pointer to the signing state, which keeps the state alive after
// the route list has been built and for as long as a handler that uses it exists.
Work SigningWork(Head::CertificateType type, std::string failure, std::shared_ptr<SigningState> signing)
{
    return [type, failure, signing](core::AppComponents* components, const Request& request) -> OutgoingResponsePtr {
        // IsPending covers the time in which an accepted signing still waits for the head to power
        // up, whatever IsBusy reports then. The test comes before the credentials are read.
        if (components->GetAppController()->IsBusy() || signing->IsPending()) {
            return Response::Text(429, "Err:Failed to sign flow certificate. Instrument is busy");
        }
        const auto* credentials = request.BodyObject<Credentials>();
        const auto users = components->GetUserManager();
        const user::SessionId session = request.session.id.value_or(0);
        // Both are read before either is tested: the password's nonce is used up.
        const std::optional<std::string> claimed = credentials->uniqueUserName;
        std::optional<std::string> password;
        if (credentials->encryptedPassword && users) {
            password = users->DecryptWithSessionKey(session, *credentials->encryptedPassword);
        }
        // A password that could not be decrypted looks the same here as one that was not sent:
        // both leave the optional empty and get this 400.
        if (!claimed || !password || !users) {
            return Response::Text(400, "ErrMsg:Invalid credentials");
        }
        CertificateSigningResult result;
        result.success = false;
        const auto name = users->GetUniqueName(session);
        // The claimed name must be that of the session's own user, so nobody signs for another. A
        // mismatch is answered with success false in the result, not with an error text.
        if (!name || *name != *claimed) {
            return JsonAnswer(result);
        }
        // A returned response ends the request here; null means go on. The answer passed in is
        // built while result still says false, so this call has to stay above the line that sets
        // success.
        if (auto refusal = CheckSessionPassword(*users, session, *password, JsonAnswer(result))) {
            return refusal;
        }
        // The unique name served only for the comparison above; the full name is what the signing
        // gets as its signer.
        const auto signer = users->GetFullName(session);
        const auto head = components->GetSimpleHeadController();
        // Success is promised only for a certificate that can be signed.
        const auto certificate = head ? CachedCertificate(*head, type) : std::nullopt;
        // No full name, no certificate and an already signed certificate share one answer. A
        // certificate can be present only if head is, so passing this test also gives Start the
        // non-null head it needs.
        if (!signer || !certificate || CertificateJson::IsSigned(*certificate)) {
            return Response::Text(400, failure);
        }
        signing->Start(head, type, *signer);
        // Promises only that the signing was started. If the head does not get ready or the job
        // fails later, SigningState logs it and this client is not told.
        result.success = true;
        return JsonAnswer(result);
    };
}

// The signer's password is checked: its hash is computed ahead, off the loop.
void PlanSigner(core::AppComponents& components, const Request& request, user::PreparedPasswordHashes& hashes)
{
    // Without a credentials object in the body there is no password to hash, so nothing is
    // planned.
    if (const auto* credentials = request.BodyObject<Credentials>()) {
        PlanSealedSessionPassword(components, request, credentials->encryptedPassword, hashes);
    }
}


// The user types are fixed here and only the check is chosen per route, so a row built this way
// cannot lack its user list. The body is left at its default, and the POST routes set theirs
// afterwards.
Endpoint Row(Method method, std::string path, std::string name, std::string summary, std::vector<DocResponse> responses,
             Check check, Work work)
{
    Endpoint row;
    row.method = method;
    row.path = std::move(path);
    row.name = std::move(name);
    row.check = check;
    row.userTypes = kCalibrators;
    row.doc.summary = std::move(summary);
    row.doc.responses = std::move(responses);
    row.work = std::move(work);
    return row;
}

}  // namespace

// Routes of the flow calibration: start a run and follow it, the configured
// points, the head's certificates and their signing. All need a session of a
// system administrator or a service engineer.
EndpointList FlowCalibrationEndpoints(const RouteContext& context)
{
    // One state for both signing routes: while an as-left signing is pending, an as-found request
    // gets 429, and the other way round. With a state for each route, two signings could overlap
    // on the same head.
    const auto signing = std::make_shared<SigningState>();
    const std::vector<DocResponse> certificateAnswers = {
        {200, "application/json", "CertificateData"}, {400, "text/plain", "String"}, {401, "text/plain", "String"}};
    const std::vector<DocResponse> signingAnswers = {{200, "application/json", "CertificateSigningResult"},
                                                     {400, "text/plain", "String"},
                                                     {429, "text/plain", "String"}};
    EndpointList rows;
    rows.push_back(Row(Method::kGet, "/api/flow-calibration/calibration-points", "GetFlowCalibrationPoints",
                       "Get the configured flow calibration points",
                       {{200, "application/json", "CalibrationPoint[]"}, {400, "text/plain", "String"},
                        {401, "text/plain", "String"}},
                       Check::kAccessRights, GetFlowCalibrationPoints));
    Endpoint start = Row(Method::kPost, "/api/flow-calibration/start", "StartFlowCalibration", "Start flow calibration",
                         TextAnswers({200, 400, 401, 429, 500}), Check::kAccessRights, StartFlowCalibration);
    // Has to name the type that StartFlowCalibration reads from the request, as the Credentials
    // bodies below do for SigningWork and PlanSigner.
    start.body = JsonBody<StartCalibrationData>("start_calibration_data");
    start.body.beforeAuth = true;
    rows.push_back(std::move(start));
    // Progress and the certificate reads use kDeviceAndUserType, while starting, signing and the
    // configured points use kAccessRights. Mind the difference when a row is copied for a new
    // route.
    rows.push_back(Row(Method::kGet, "/api/flow-calibration/progress", "FlowCalibrationProgress",
                       "Get the current progress of the flow calibration",
                       {{200, "application/json", "CalibrationProgressData"}, {400, "text/plain", "String"},
                        {401, "text/plain", "String"}},
                       Check::kDeviceAndUserType, FlowCalibrationProgress));
    rows.push_back(Row(Method::kGet, "/api/flow-calibration/certificate/as-left", "GetCertificateDataAsLeft",
                       "Get data used to generate a as-left certificate.", certificateAnswers,
                       Check::kDeviceAndUserType,
                       CertificateWork(Head::CertificateType::kFlowAsLeft, "ErrMsg:No as-left certificate available")));
    rows.push_back(Row(Method::kGet, "/api/flow-calibration/certificate/as-found", "GetCertificateDataAsFound",
                       "Get data used to generate a as-found certificate.", certificateAnswers,
                       Check::kDeviceAndUserType,
                       CertificateWork(Head::CertificateType::kFlowAsFound,
                                       "ErrMsg:No as-found certificate available")));
    Endpoint signLeft = Row(Method::kPost, "/api/flow-calibration/sign-certificate/as-left", "SignAsLeftCertificate",
                            "Sign as-left certificate", signingAnswers, Check::kAccessRights,
                            SigningWork(Head::CertificateType::kFlowAsLeft,
                                        "ErrMsg:Failed to sign as-left calibration certificate", signing));
    signLeft.body = JsonBody<Credentials>("credentials");
    // The handler is wrapped from the inside out: AfterPasswordHashes puts PlanSigner's hashing
    // ahead of the signing work, and LimitedPasswordCheck encloses both, so it is entered first.
    // The old work is moved into the wrappers before their result takes its place.
    signLeft.work = LimitedPasswordCheck(context.refusals, AfterPasswordHashes(&PlanSigner, std::move(signLeft.work)));
    signLeft.body.beforeAuth = true;
    rows.push_back(std::move(signLeft));
    Endpoint signFound = Row(Method::kPost, "/api/flow-calibration/sign-certificate/as-found",
                             "SignAsFoundFlowCertificate", "Sign as-found certificate", signingAnswers,
                             Check::kAccessRights,
                             SigningWork(Head::CertificateType::kFlowAsFound,
                                         "ErrMsg:Failed to sign as-found calibration certificate", signing));
    signFound.body = JsonBody<Credentials>("credentials");
    // Needs the same wrapping as the as-left route. Both pass the same context.refusals, so the
    // two routes do not keep separate records.
    signFound.work = LimitedPasswordCheck(context.refusals, AfterPasswordHashes(&PlanSigner, std::move(signFound.work)));
    signFound.body.beforeAuth = true;
    rows.push_back(std::move(signFound));
    return rows;
}

}  // namespace korvan::web
