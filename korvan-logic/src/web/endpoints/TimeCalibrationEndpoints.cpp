/*
 * Serves the time calibration to service users over HTTP: starting it, polling its progress,
 * reading and signing the as-found and as-left certificates, and naming the default NTP server.
 * TimeCalibrationEndpoints builds the table through Row, and the works answer from the app
 * controller, the configurations or the head controller. Signing goes on beyond its answer:
 * SigningWork checks the credentials and the certificate, leaves type and signer in a SigningState
 * shared by both signing routes and asks for the head's power, whose callback then starts the
 * signing. A 200 with success true therefore reports a start, and a later failure goes to the log.
 */
#include <arpa/inet.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <json/value.h>

#include "head_generated.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/gas/calibration/CertificateJson.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/DtoBody.h"
#include "korvan-logic/web/Dtos.h"
#include "web/endpoints/Endpoints.h"
#include "web/endpoints/PasswordHashSupport.h"
#include "web/endpoints/PasswordLimits.h"
#include "web/endpoints/ServiceEndpointSupport.h"
#include "korvan-logic/web/TimeServerName.h"

namespace korvan::web {
namespace {

// Row copies this set into the rows it builds, so a change here changes who may use the whole
// table.
const std::set<kesto::UserType> kServiceUsers{kesto::UserType::kSysAdmin, kesto::UserType::kServiceEngineer};

// What a signing request left for the head's power callback: the certificate
// and the signer. One per table, shared by the two signing routes.
struct SigningState {
    // The controller that signs and whose job signal is connected. Shared ownership keeps it alive
    // until SigningWork finds that the components hand out another one.
    std::shared_ptr<gas::ISimpleHeadController> head;
    // Empty until a connection was made. The id belongs to the signal of the head above, so the
    // two must change together.
    std::optional<std::uint64_t> jobConnection;
    Head::CertificateType type = Head::CertificateType::kTimeAsFound;
    // Both names come from the session's full name, not from the request body.
    std::string firstName;
    std::string lastName;
};

// The busy state is asked before the body is looked at, so a busy instrument answers 429 whatever
// was sent. The controller has the last word: when it declines the start, the client gets a
// general 400 without the reason.
OutgoingResponsePtr StartTimeCalibration(core::AppComponents* components, const Request& request)
{
    const auto controller = components->GetAppController();
    if (controller->IsBusy()) {
        return Response::Text(429, "Err:Failed to start time certificate. Instrument is busy");
    }
    // The pointer is used without a null test. It rests on the route declaring
    // JsonBody<StartTimeCalibrationData>, so the type here and the one in the table must stay the
    // same.
    const auto* data = request.BodyObject<StartTimeCalibrationData>();
    if (!data->calibrationType) {
        throw HttpError(400, "ErrMsg:Calibration type is required!");
    }
    // Absence must be ruled out before the lines below dereference the optional. A missing name is
    // thrown and an empty one is answered, both with status 400 and the same text.
    if (!data->timeServer) {
        throw HttpError(400, "ErrMsg:NTP server is required");
    }
    if (data->timeServer->empty()) {
        return Response::Text(400, "ErrMsg:NTP server is required");
    }
    // The name goes to the resolver and into the certificate: a host name or
    // an address, nothing else.
    if (!IsTimeServerName(*data->timeServer)) {
        return Response::Text(400, "ErrMsg:Invalid NTP server");
    }
    if (!controller->OnWebStartTimeCalibration(*data->calibrationType, *data->timeServer)) {
        return Response::Text(400, "ErrMsg:Failed to start calibration");
    }
    return Response::Text(200, "OK");
}

OutgoingResponsePtr TimeCalibrationProgress(core::AppComponents* components, const Request&)
{
    // Read once into a local, so that the fields of one answer stem from the same reading.
    const core::CalibrationProgress record = components->GetAppController()->GetTimeCalibrationProgress();
    CalibrationProgressData progress;
    progress.status = record.status;
    progress.calibrationType = record.calibrationType;
    progress.currentProcedure = record.currentProcedure;
    progress.currentStep = record.currentStep;
    progress.stepCount = record.stepCount;
    return JsonAnswer(progress);
}

OutgoingResponsePtr GetDefaultNtpServer(core::AppComponents* components, const Request&)
{
    NtpServer server;
    const auto configurations = components->GetConfigurations();
    // Without configurations the built-in default stands in, so the client gets an address in the
    // same form either way.
    server.address = configurations ? configurations->GetTimeCalibration().GetDefaultNtpServer()
                                    : std::string(settings::configuration::TimeCalibration::kDefaultNtpServer);
    return JsonAnswer(server);
}

// Shorthand for the mapping in CreateCertificateDto; what a missing key gives is decided by
// CertificateJson::GetString.
std::string Text(const Json::Value& certificate, const char* section, const char* key)
{
    return CertificateJson::GetString(certificate, section, key);
}

// A missing section, a missing key and a value that is no number all give 0, so a client cannot
// tell an absent value from a measured zero.
float Number(const Json::Value& certificate, const char* section, const char* key)
{
    // jsoncpp looks up members by name only in an object or a null value, so the outer value and
    // the section are tested first. A key missing from the section then gives a null value, which
    // isNumeric turns down below.
    if (!certificate.isObject() || !certificate.isMember(section) || !certificate[section].isObject()) {
        return 0.0F;
    }
    const Json::Value& value = certificate[section][key];
    return value.isNumeric() ? value.asFloat() : 0.0F;
}

// Gives one line of the customer's address, or "" when the section, the array or the entry is
// missing or is no string. With two lines stored, index 2 meets 2 >= 2 and gives "".
std::string AddressLine(const Json::Value& certificate, Json::ArrayIndex index)
{
    if (!certificate.isObject() || !certificate["Device"].isObject()) {
        return "";
    }
    const Json::Value& lines = certificate["Device"]["CustomerAddress"];
    // The order matters: size and index have a meaning only for an array, and the entry may be
    // looked at only once the index is known to lie inside it.
    if (!lines.isArray() || index >= lines.size() || !lines[index].isString()) {
        return "";
    }
    return lines[index].asString();
}

// Flattens the certificate's sections into the web type. The certificate type is taken from the
// route, not from the JSON, so it names the slot that was asked for.
OutgoingResponsePtr CreateCertificateDto(Head::CertificateType type, const Json::Value& certificate)
{
    TimeCertificateData dto;
    if (type == Head::CertificateType::kTimeAsLeft) {
        dto.certificateType = "As-Left";
    } else if (type == Head::CertificateType::kTimeAsFound) {
        dto.certificateType = "As-Found";
    } else {
        // The two certificate routes pass one of the types above. Any other type is logged and
        // still answered, without a certificateType set here.
        LOG(ERROR) << "Unexpected certificate type";
    }
    dto.examinee = Text(certificate, "Device", "Designation");
    dto.instrumentType = Text(certificate, "Device", "Type");
    dto.instrumentLabel = Text(certificate, "Device", "InstrumentLabel");
    Address address;
    address.line1 = AddressLine(certificate, 0);
    address.line2 = AddressLine(certificate, 1);
    address.line3 = AddressLine(certificate, 2);
    dto.customerAddress = std::move(address);
    dto.headUniqueId = Text(certificate, "Head", "UniqueId");
    dto.headFwVersion = Text(certificate, "Head", "FwVersion");
    dto.baseSerialNumber = Text(certificate, "Base", "SerialNumber");
    dto.baseHwVersion = Text(certificate, "Base", "HwVersion");
    dto.baseFwVersion = Text(certificate, "Base", "FwVersion");
    // The dates go out twice, as a number and as the certificate's own text. The text is copied as
    // stored and not formatted here, so it need not follow the client's locale.
    dto.lastAdjustmentDate = CertificateJson::GetInt64(certificate, "Calibration", "LastAdjustmentDate");
    dto.lastAdjustmentDateString = Text(certificate, "Calibration", "LastAdjustmentDateString");
    dto.lastAdjustmentReferenceDeviceSerialNumber =
        Text(certificate, "Calibration", "LastAdjustmentReferenceDeviceSerialNumber");
    dto.calibrationDate = CertificateJson::GetInt64(certificate, "Calibration", "CalibrationDate");
    dto.calibrationDateString = Text(certificate, "Calibration", "CalibrationDateString");
    dto.calibrationUserName = Text(certificate, "Calibration", "UserName");
    dto.calibrationCompany = Text(certificate, "Calibration", "Company");
    dto.calibrationCertificateId = Text(certificate, "Calibration", "CertificateId");
    dto.calibrationResult = Text(certificate, "Calibration", "Result");
    dto.relativeDeviation = Number(certificate, "Calibration", "RelativeDeviation");
    dto.calibrationTargetTimeInSeconds = Number(certificate, "Calibration", "TargetTimeInSeconds");
    dto.referenceTimeInSeconds = Number(certificate, "ReferenceMeasurements", "ReferenceTimeInSeconds");
    dto.referenceTimeServerAddress = Text(certificate, "ReferenceMeasurements", "ReferenceTimeServerAddress");
    // The head's interval stands under the same key in its own section.
    dto.measurementTimeInSeconds = Number(certificate, "Measurements", "ReferenceTimeInSeconds");
    return JsonAnswer(dto);
}

// The type is captured, so both certificate routes share one body. A missing head controller and a
// missing certificate both end in nullopt and so in the same 500.
Work CertificateWork(Head::CertificateType type)
{
    return [type](core::AppComponents* components, const Request&) -> OutgoingResponsePtr {
        const auto head = components->GetSimpleHeadController();
        const bool asFound = type == Head::CertificateType::kTimeAsFound;
        const auto certificate =
            !head ? std::nullopt : asFound ? head->GetTimeCertificateAsFound() : head->GetTimeCertificateAsLeft();
        if (!certificate) {
            return Response::Text(500, asFound ? "ErrMsg:No as-found time certificate available"
                                               : "ErrMsg:No as-left time certificate available");
        }
        return CreateCertificateDto(type, *certificate);
    };
}

// Called with the outcome of the power request made in SigningWork. It returns nothing to the
// route, so a head that does not become ready shows in the log and not in the client's answer.
void OnSimpleHeadReadyForSigning(const std::shared_ptr<SigningState>& state, SimpleHeadPowerStateId power)
{
    if (power != SimpleHeadPowerStateId::Ready || !state->head) {
        LOG(ERROR) << "Failed to turn on head for signing certificate";
        return;
    }
    // The outcome comes back through the head's job signal, to which SigningWork connects its
    // logger.
    state->head->SignCertificateAsync(state->type, {state->firstName, state->lastName});
}

// What a client of a signing route must know beside its answers' list.
std::string SigningDescription(const std::string& which)
{
    // The quoted refusal must match the text SigningWork sends: "as-found" gives "ErrMsg:Failed to
    // sign as-found time certificate" in both places.
    return "Signs the head's " + which +
           " time certificate with the session user's name once the password, sealed to the session like a "
           "login's, is checked: 200 with success true once the signing has started, success false for another "
           "user's name or a wrong password. A certificate the head does not hold, or holds signed already, answers "
           "400 \"ErrMsg:Failed to sign " +
           which + " time certificate\" and nothing is started.";
}

// Goes through the refusals in a fixed order: busy, unreadable credentials, another user's name,
// wrong password, and last a certificate that cannot be signed. The shared state is written only
// after all of them, so a refused request leaves the signer and type of an earlier one as they
// were.
Work SigningWork(Head::CertificateType type, std::shared_ptr<SigningState> state)
{
    return [type, state](core::AppComponents* components, const Request& request) -> OutgoingResponsePtr {
        // Asked before the password is opened, so this refusal does not use up the nonce.
        if (components->GetAppController()->IsBusy()) {
            return Response::Text(429, "Err:Failed to sign time certificate. Instrument is busy");
        }
        const auto users = components->GetUserManager();
        const auto* credentials = request.BodyObject<Credentials>();
        // Holds a value because the signing routes use Check::kAccessRights, which needs a
        // logged-in session.
        const std::uint64_t session = *request.session.id;
        // Both are read first: the password's nonce is used up even without a name.
        const auto& claimed = credentials->uniqueUserName;
        const auto password = credentials->encryptedPassword
                                  ? users->DecryptWithSessionKey(session, *credentials->encryptedPassword)
                                  : std::nullopt;
        if (!claimed || !password) {
            return Response::Text(400, "ErrMsg:Invalid credentials");
        }
        // Prepared as a failure because the name test and the password check both send it; it
        // turns to success on the last lines only.
        CertificateSigningResult result;
        result.success = false;
        const auto unique = users->GetUniqueName(session);
        // The certificate gets the session user's name, so the claimed name must be that same
        // user. Valid credentials of somebody else do not sign.
        if (!unique || *unique != *claimed) {
            return JsonAnswer(result);
        }
        // A result that is not null is the finished refusal; null lets the work go on. The
        // prepared failure is handed in as the answer to a wrong password.
        if (auto refusal = CheckSessionPassword(*users, session, *password, JsonAnswer(result))) {
            return refusal;
        }
        const auto name = users->GetFullName(session);
        const auto head = components->GetSimpleHeadController();
        // Success is promised only for a certificate that can be signed.
        const bool asFound = type == Head::CertificateType::kTimeAsFound;
        const auto certificate =
            !head ? std::nullopt : asFound ? head->GetTimeCertificateAsFound() : head->GetTimeCertificateAsLeft();
        // Three causes share this answer: no full name for the session, no certificate held, or
        // one signed already. Coming after the password check, it tells the certificate's state
        // only to a caller who knew the password.
        if (!name || !certificate || CertificateJson::IsSigned(*certificate)) {
            return Response::Text(400, asFound ? "ErrMsg:Failed to sign as-found time certificate"
                                               : "ErrMsg:Failed to sign as-left time certificate");
        }
        state->type = type;
        state->firstName = name->first;
        state->lastName = name->second;
        // The components may hand out another controller than at the last signing. The old
        // connection must be cut through the old head's signal, so this has to happen before
        // state->head is replaced.
        if (state->head != head) {
            if (state->head && state->jobConnection) {
                if (auto* completed = state->head->GetAsyncJobCompleted()) {
                    completed->Disconnect(*state->jobConnection);
                }
            }
            // Cleared even when nothing was disconnected, so that the block below connects to the
            // new head.
            state->jobConnection.reset();
            state->head = head;
        }
        // One connection for the table's life, not one per request.
        if (head && !state->jobConnection) {
            // Without a signal jobConnection stays empty, and the next signing request tries to
            // connect again.
            if (auto* completed = head->GetAsyncJobCompleted()) {
                state->jobConnection = completed->Connect([](bool success, gas::SimpleHeadControllerAsyncJob job) {
                    // The signal names the job it reports, so others than the setting of the
                    // certificate are passed over.
                    if (job == gas::SimpleHeadControllerAsyncJob::SetCertificate && !success) {
                        LOG(ERROR) << "Failed to sign certificate";
                    }
                });
            }
        }
        if (head) {
            // The callback holds the state by shared pointer, so the type and the names outlive
            // this request.
            head->TurnOnSimpleHead(
                [state](SimpleHeadPowerStateId power) { OnSimpleHeadReadyForSigning(state, power); });
        }
        result.success = true;
        return JsonAnswer(result);
    };
}

// The signer's password is checked: its hash is computed ahead, off the loop.
void PlanSigner(core::AppComponents& components, const Request& request, user::PreparedPasswordHashes& hashes)
{
    // Runs ahead of SigningWork and refuses nothing: without a body object no hash is planned.
    if (const auto* credentials = request.BodyObject<Credentials>()) {
        PlanSealedSessionPassword(components, request, credentials->encryptedPassword, hashes);
    }
}


// Fills what all routes of the table have in common. Body, description and the wrappers around the
// work are set by the caller on the row returned.
Endpoint Row(Method method, std::string path, std::string name, std::string summary,
             std::vector<DocResponse> responses, Check check, Work work)
{
    Endpoint row;
    row.method = method;
    row.path = std::move(path);
    row.name = std::move(name);
    row.check = check;
    row.userTypes = kServiceUsers;
    row.doc.summary = std::move(summary);
    row.doc.responses = std::move(responses);
    row.work = std::move(work);
    return row;
}

}  // namespace

// Routes of the time calibration: service users only. The start and the
// signatures need a logged-in session; the readers only the user's type.
EndpointList TimeCalibrationEndpoints(const RouteContext& context)
{
    // Made once per table and captured by both signing works, so they use one connection to the
    // head. It lives until the last of these works and callbacks is gone.
    const auto signing = std::make_shared<SigningState>();
    EndpointList rows;
    Endpoint start = Row(Method::kPost, "/api/time-calibration/start", "StartTimeCalibration",
                         "Start time calibration", TextAnswers({200, 400, 401, 429}), Check::kAccessRights,
                         StartTimeCalibration);
    start.body = JsonBody<StartTimeCalibrationData>("start_calibration_data");
    start.body.beforeAuth = true;
    rows.push_back(std::move(start));
    rows.push_back(Row(Method::kGet, "/api/time-calibration/progress", "TimeCalibrationProgress",
                       "Get the current progress of the time calibration",
                       {{200, "application/json", "CalibrationProgressData"},
                        {400, "text/plain", "String"},
                        {401, "text/plain", "String"}},
                       Check::kDeviceAndUserType, TimeCalibrationProgress));
    // The 500 is CertificateWork's answer when the head has no such certificate.
    const std::vector<DocResponse> certificateAnswers{{200, "application/json", "TimeCertificateData"},
                                                      {400, "text/plain", "String"},
                                                      {401, "text/plain", "String"},
                                                      {500, "text/plain", "String"}};
    rows.push_back(Row(Method::kGet, "/api/time-calibration/certificate/as-found", "GetTimeCertificateDataAsFound",
                       "Get data used to generate a as-found time certificate.", certificateAnswers,
                       Check::kDeviceAndUserType, CertificateWork(Head::CertificateType::kTimeAsFound)));
    rows.push_back(Row(Method::kGet, "/api/time-calibration/certificate/as-left", "GetTimeCertificateDataAsLeft",
                       "Get data used to generate a as-left time certificate.", certificateAnswers,
                       Check::kDeviceAndUserType, CertificateWork(Head::CertificateType::kTimeAsLeft)));
    const std::vector<DocResponse> signingAnswers{{200, "application/json", "CertificateSigningResult"},
                                                  {400, "text/plain", "String"},
                                                  {429, "text/plain", "String"},
                                                  {500, "text/plain", "String"}};
    Endpoint asFound = Row(Method::kPost, "/api/time-calibration/sign-certificate/as-found",
                           "SignAsFoundTimeCertificate", "Sign as-found time certificate", signingAnswers,
                           Check::kAccessRights, SigningWork(Head::CertificateType::kTimeAsFound, signing));
    asFound.body = JsonBody<Credentials>("credentials");
    asFound.doc.description = SigningDescription("as-found");
    // The wrappers nest from the inside out: SigningWork runs after the hash planned by
    // PlanSigner, and LimitedPasswordCheck stands around both. Both signing routes hand it the
    // same context.refusals.
    asFound.work = LimitedPasswordCheck(context.refusals, AfterPasswordHashes(&PlanSigner, std::move(asFound.work)));
    asFound.body.beforeAuth = true;
    rows.push_back(std::move(asFound));
    Endpoint asLeft = Row(Method::kPost, "/api/time-calibration/sign-certificate/as-left",
                          "SignAsLeftTimeCertificate", "Sign as-left time certificate", signingAnswers,
                          Check::kAccessRights, SigningWork(Head::CertificateType::kTimeAsLeft, signing));
    asLeft.body = JsonBody<Credentials>("credentials");
    asLeft.doc.description = SigningDescription("as-left");
    asLeft.work = LimitedPasswordCheck(context.refusals, AfterPasswordHashes(&PlanSigner, std::move(asLeft.work)));
    asLeft.body.beforeAuth = true;
    rows.push_back(std::move(asLeft));
    rows.push_back(Row(Method::kGet, "/api/time-calibration/default-ntp-server", "GetDefaultNtpServer",
                       "Get the address of the default NTP server",
                       {{200, "application/json", "NtpServer"},
                        {400, "text/plain", "String"},
                        {503, "text/plain", "String"}},
                       Check::kDeviceAndUserType, GetDefaultNtpServer));
    return rows;
}

}  // namespace korvan::web
