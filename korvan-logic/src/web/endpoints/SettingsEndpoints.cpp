#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <json/json.h>

#include "kesto-settings/SettingsNode.h"
#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/BaseApi.h"
#include "korvan-logic/web/Dto.h"
#include "korvan-logic/web/DtoBody.h"
#include "korvan-logic/web/Dtos.h"
#include "web/endpoints/Endpoints.h"
#include "web/endpoints/PasswordHashSupport.h"
#include "web/endpoints/PasswordLimits.h"
#include "web/endpoints/ServiceEndpointSupport.h"

namespace korvan::web {

// The change did not reach the file, so it was not carried out: the settings
// file's own write has put "Unable to overwrite settings file" with the file
// into the trail, and the client must not read "OK".
OutgoingResponsePtr SettingsNotSaved()
{
    LOG(ERROR) << "Settings not changed: their file could not be written";
    return Response::Text(500, "ErrMsg:Failed to save settings. Unable to overwrite settings file");
}

namespace {

constexpr std::chrono::seconds kApprovalWindow{10};

// The settings path of a wildcard route: the tail without its query,
// percent-decoded (a generated client sends the keys as one parameter, its
// "/" as "%2F"), split at every "/", empty pieces kept.
kesto::SettingsPath PathOf(const Request& request)
{
    return SplitString(BaseApi::UrlDecode(request.tail.substr(0, request.tail.find('?'))), "/");
}

constexpr const char* kKeysName = "keys";
constexpr const char* kWriteDescription =
    "The body is the JSON value of the element under the keys. 200 \"OK\" means the value is saved. A value of "
    "the instrument's validated settings does not take effect at once: it waits for a system administrator's "
    "approval (POST /api/settings/new/validate/{keys}). While it waits, /api/settings/read/{keys} already shows the "
    "new value and /api/settings/original/read/{keys} the value in force.";
constexpr const char* kKeysDescription =
    "The keys from the tree's root to the element, separated by \"/\" (sent as it stands or as \"%2F\"); "
    "empty for the whole tree";

void NameKeys(Endpoint& row)
{
    row.doc.tailName = kKeysName;
    row.doc.tailDescription = kKeysDescription;
}

// Whether a change waits in the element the path names: the approved values
// a tree lists are those of its waiting changes, so a copy of the tree that
// has this element's changes accepted lists fewer exactly when one waited.
bool WaitsUnder(const kesto::SettingsNode& tree, const kesto::SettingsPath& path)
{
    if (!tree.HasUnvalidatedChange()) {
        return false;
    }
    Json::Value before;
    tree.ValidatedValueToJson(before);
    // As the repository tries a change: the copy's signals are off, and what
    // its decision emits is dropped with it, so it writes nothing.
    kesto::SettingsNode trial = tree;
    trial.DisableSignals();
    trial.AcceptChange(path, "");
    Json::Value after;
    trial.ValidatedValueToJson(after);
    return before != after;
}

// The path as the route took it, "/" for the whole tree.
std::string JoinPath(const kesto::SettingsPath& path)
{
    std::string text;
    for (const auto& key : path) {
        if (!key.empty() && key != "*") {
            text += (text.empty() ? "" : "/") + key;
        }
    }
    return text.empty() ? "/" : text;
}

OutgoingResponsePtr NotFound()
{
    return Response::Text(500, "ErrMsg:Settings not found");
}

std::string StyledText(const Json::Value& json)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = " ";
    return Json::writeString(builder, json);
}

// The keys that pick an element: an empty key or "*" addresses what was reached.
kesto::SettingsPath Effective(const kesto::SettingsPath& path)
{
    kesto::SettingsPath keys;
    for (const auto& key : path) {
        if (key.empty() || key == "*") {
            break;
        }
        keys.push_back(key);
    }
    return keys;
}

// The zone a public write would set, when it sets one as text.
std::optional<std::string> WrittenTimeZone(const kesto::SettingsPath& path, const Json::Value& json)
{
    const auto keys = Effective(path);
    if (keys.empty() && json.isObject() && json.isMember("TimeZone") && json["TimeZone"].isString()) {
        return json["TimeZone"].asString();
    }
    if (keys.size() == 1 && keys.front() == "TimeZone" && json.isString()) {
        return json.asString();
    }
    return std::nullopt;
}

// The Wi-Fi object a write gives, when it gives one: the public and the secret
// tree both hold it as "Network".
const Json::Value* WrittenWifi(const kesto::SettingsPath& path, const Json::Value& json)
{
    const auto keys = Effective(path);
    const Json::Value* wifi = nullptr;
    if (keys.empty() && json.isObject() && json.isMember("Network")) {
        wifi = &json["Network"];
    } else if (keys.size() == 1 && keys.front() == "Network") {
        wifi = &json;
    }
    return wifi != nullptr && wifi->isObject() ? wifi : nullptr;
}

// A Wi-Fi object whose "AuthMethod" names no method is read as the default
// record, whatever else it holds. Such a write is taken only when it asks for
// nothing but that default (an unconfigured network written back as it was
// read); otherwise its values would be dropped behind an "OK". Throws, as a
// value the tree cannot convert does.
void RefuseDroppedWifiValues(const Json::Value& wifi, bool isPublic)
{
    std::string method;
    try {
        method = wifi["AuthMethod"].asString();
    } catch (const std::exception&) {
        return;  // the tree's own conversion refuses it
    }
    if (kesto::StringToWifiAuthMethod(method) != kesto::WifiAuthMethod::kUnknown) {
        return;
    }
    const auto holdsValue = [&wifi](const char* key) {
        const Json::Value& member = wifi[key];
        if (member.isNull()) {
            return false;
        }
        if (std::string_view(key) == "Enable") {
            return !member.isBool() || member.asBool();
        }
        return !member.isString() || !member.asString().empty();
    };
    const std::vector<const char*> keys =
        isPublic ? std::vector<const char*>{"Enable", "Ssid", "Identity", "CaCert", "ClientCert"}
                 : std::vector<const char*>{"Passphrase", "PrivateKey", "PrivateKeyPasswd"};
    for (const char* key : keys) {
        if (holdsValue(key)) {
            throw std::invalid_argument(R"(Wi-Fi settings need the "AuthMethod" "psk" or "eap-tls")");
        }
    }
}

// The tree's conversion refuses a value the element cannot take with the JSON
// library's own text: the client reads the body reader's kind of refusal instead.
[[noreturn]] void RefuseValueType()
{
    throw HttpError(500, std::string(dto::kSettingValueExpected));
}

// Busy, path, JSON, the operator-access flag, the time zone; then the tree,
// all or nothing and only once saved (write: the repository's write of the
// public or the secret tree).
OutgoingResponsePtr ApplySettingsJson(core::AppComponents& components, kesto::SettingsNode& node,
                                      const kesto::SettingsPath& path, const std::string& text, bool isPublic,
                                      const std::function<bool(const kesto::SettingsPath&, const Json::Value&)>& write)
{
    if (components.GetAppController()->IsBusy()) {
        return Response::Text(429, "ErrMsg:Failed to save settings. Instrument is busy");
    }
    if (!node.Contains(path)) {
        return NotFound();
    }
    Json::Value json;
    std::string error;
    if (!dto::ReadValue(text, json, error)) {
        return Response::Text(400, "ErrMsg:Failed to parse Json");
    }
    if (json.isObject() && json.isMember("OperatorAccess")) {
        const Json::Value& access = json["OperatorAccess"];
        if (!access.isIntegral() && !access.isBool()) {
            RefuseValueType();
        }
        json["OperatorAccess"] = access.isBool() ? (access.asBool() ? 1 : 0) : (access.asDouble() != 0.0 ? 1 : 0);
    }
    // The zone becomes a link in the system's configuration: only zones of the
    // zone database pass.
    if (isPublic) {
        if (const auto zone = WrittenTimeZone(path, json); zone && !Settings::IsValidTimeZone(*zone)) {
            return Response::Text(400, "ErrMsg:Invalid time zone");
        }
    }
    if (const Json::Value* wifi = WrittenWifi(path, json)) {
        RefuseDroppedWifiValues(*wifi, isPublic);
    }
    bool saved = false;
    try {
        saved = write(path, json);
    } catch (const Json::Exception&) {
        RefuseValueType();
    } catch (const std::domain_error&) {
        // A fraction for a whole number: refused as the reader refuses a body,
        // never kept cut.
        return Response::Text(400, "ErrMsg:Failed to parse Json");
    } catch (const std::logic_error&) {
        // A text that is not UTF-8, a number beyond its type's range.
        RefuseValueType();
    }
    if (!saved) {
        return SettingsNotSaved();
    }
    return nullptr;
}

OutgoingResponsePtr Read(core::AppComponents* components, const Request& request, bool original)
{
    if (auto refusal = BaseApi::CheckDeviceIsOn(components->GetDevicePowerState().get())) {
        return refusal;
    }
    auto& node = components->GetSettings()->GetSettingsRepository()->GetSettings();
    const auto path = PathOf(request);
    if (!node.Contains(path)) {
        return NotFound();
    }
    Json::Value json;
    if (original) {
        node.ValidatedValueToJson(path, json);
    } else {
        node.ToJson(path, json);
    }
    return Response::Json(200, StyledText(json));
}

OutgoingResponsePtr SettingsWrite(core::AppComponents* components, const Request& request)
{
    const auto repository = components->GetSettings()->GetSettingsRepository();
    if (auto refusal = ApplySettingsJson(*components, repository->GetSettings(), PathOf(request), request.body, true,
                                         [&repository](const kesto::SettingsPath& path, const Json::Value& json) {
                                             return repository->WriteSettings(path, json);
                                         })) {
        return refusal;
    }
    return Response::Text(200, "OK");
}

OutgoingResponsePtr SecretSettingsWrite(core::AppComponents* components, const Request& request)
{
    const auto text = components->GetUserManager()->DecryptWithSessionKey(*request.session.id, request.body);
    if (!text) {
        return Response::Text(400, "Failed to decrypt data");
    }
    const auto repository = components->GetSettings()->GetSettingsRepository();
    if (auto refusal = ApplySettingsJson(*components, repository->GetSecretSettings(), PathOf(request), *text, false,
                                         [&repository](const kesto::SettingsPath& path, const Json::Value& json) {
                                             return repository->WriteSecretSettings(path, json);
                                         })) {
        return refusal;
    }
    return Response::Text(200, "OK");
}

// Sessions whose credentials passed less than 10 s ago. Each window belongs to
// the session that signed: another administrator signs for themselves.
struct ApprovalWindows {
    struct Window {
        bool open = true;
        std::unique_ptr<kesto::ITimerTask> timer;
    };
    std::map<user::SessionId, Window> sessions;

    bool IsOpen(user::SessionId session) const
    {
        const auto found = sessions.find(session);
        return found != sessions.end() && found->second.open;
    }

    void Open(kesto::IMainloop& mainloop, user::SessionId session)
    {
        // Closed windows go here, never from inside their own timer.
        for (auto it = sessions.begin(); it != sessions.end();) {
            it = it->second.open ? std::next(it) : sessions.erase(it);
        }
        auto& window = sessions[session];
        window.open = true;
        window.timer = mainloop.CreateTimerTask(
            [this, session] {
                if (const auto found = sessions.find(session); found != sessions.end()) {
                    found->second.open = false;
                }
                return false;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(kApprovalWindow));
    }
};

// Nothing when the credentials are the session user's; else the refusal. The
// password is checked as a login checks it (counted, a failure's row written).
OutgoingResponsePtr CredentialsRefusal(core::AppComponents& components, user::SessionId session,
                                       const IsValidated& body)
{
    auto invalid = Response::Text(401, "ErrMsg:Invalid credentials");
    if (!body.uniqueUserName || !body.authorization) {
        return invalid;
    }
    const auto users = components.GetUserManager();
    const auto password = users->DecryptWithSessionKey(session, *body.authorization);
    const auto name = users->GetUniqueName(session);
    if (!password || !name || *name != *body.uniqueUserName) {
        return invalid;
    }
    return CheckSessionPassword(*users, session, *password, std::move(invalid));
}

OutgoingResponsePtr ValidateSettings(ApprovalWindows& windows, core::AppComponents* components,
                                     const Request& request)
{
    const auto repository = components->GetSettings()->GetSettingsRepository();
    const auto path = PathOf(request);
    if (!repository->GetSettings().Contains(path)) {
        return NotFound();
    }
    const auto& body = *request.BodyObject<IsValidated>();
    const std::string reason = body.reason.value_or("");
    const user::SessionId session = *request.session.id;
    if (!windows.IsOpen(session)) {
        if (auto refusal = CredentialsRefusal(*components, session, body)) {
            return refusal;
        }
        windows.Open(*components->GetMainloop(), session);
    }
    const bool accept = body.status.value_or(false);
    // A decision over nothing is told as such: an administrator who approves
    // a key that waits for nothing (a typing slip, a change already decided)
    // must not read that it was approved.
    if (!WaitsUnder(repository->GetSettings(), path)) {
        return Response::Text(200, "Nothing waits for approval under " + JoinPath(path) + ": nothing was " +
                                       (accept ? "approved" : "rejected"));
    }
    // The session's user type as the guard of the approved side judges it:
    // the route lets system administrators alone this far, the guard checks again.
    const auto grant =
        SettingsRepository::Grant::Approval(components->GetUserManager()->GetUserType(session), true);
    const bool decided = accept ? repository->AcceptSettingsChange(path, reason, grant)
                                : repository->RejectSettingsChange(path, reason, grant);
    if (!decided) {
        return SettingsNotSaved();
    }
    return Response::Text(200, "OK");
}

OutgoingResponsePtr GetSealedState(core::AppComponents* components, const Request&)
{
    if (auto refusal = BaseApi::CheckDeviceIsOn(components->GetDevicePowerState().get())) {
        return refusal;
    }
    SealedState state;
    const auto head = components->GetSimpleHeadController();
    state.isSealed = !components->GetAppController()->IsInDomainStartupWarnings() && head && head->IsDeviceSealed();
    return JsonAnswer(state);
}

OutgoingResponsePtr GetCalibrationValidity(core::AppComponents* components, const Request&)
{
    if (auto refusal = BaseApi::CheckDeviceIsOn(components->GetDevicePowerState().get())) {
        return refusal;
    }
    CalibrationValidity validity;
    validity.validityDays = -1;
    validity.validityMonths = -1;
    if (const auto head = components->GetSimpleHeadController()) {
        const auto remaining = head->GetRemainingValidity();
        if (!head->HasLastCalibrationFailed() && remaining) {
            validity.validityDays = static_cast<std::int32_t>(remaining->GetDays());
            validity.validityMonths = remaining->GetMonths();
        }
    }
    return JsonAnswer(validity);
}

std::vector<DocResponse> Answers(std::initializer_list<int> statuses)
{
    return TextAnswers(statuses);
}

Endpoint SettingsRow(Method method, std::string path, std::string name, std::string summary, Work work)
{
    Endpoint row;
    row.method = method;
    row.path = std::move(path);
    row.name = std::move(name);
    row.doc.summary = std::move(summary);
    row.work = std::move(work);
    return row;
}

}  // namespace

// Routes of the settings. The reads are open, as the login page reads the
// public tree; writes and approvals need an administrator's or engineer's session.
EndpointList SettingsEndpoints(const RouteContext& context)
{
    EndpointList rows;

    auto windows = std::make_shared<ApprovalWindows>();
    Endpoint validate = SettingsRow(
        Method::kPost, "/api/settings/new/validate/*", "ValidateSettings",
        "Accept or reset changed settings to validate the instrument.",
        LimitedPasswordCheck(
            context.refusals,
            AfterPasswordHashes(
                [](core::AppComponents& components, const Request& request, user::PreparedPasswordHashes& hashes) {
                    const auto* body = request.BodyObject<IsValidated>();
                    if (body != nullptr) {
                        PlanSealedSessionPassword(components, request, body->authorization, hashes);
                    }
                },
                [windows](core::AppComponents* components, const Request& request) {
                    return ValidateSettings(*windows, components, request);
                }),
            // Within the window of an approval no password is asked for.
            [windows](const Request& request) {
                return !request.session.id || !windows->IsOpen(*request.session.id);
            }));
    validate.body = JsonBody<IsValidated>("validate");
    validate.body.beforeAuth = true;
    validate.check = Check::kAccessRights;
    validate.doc.description =
        "Accepts (status true) or rejects the changes that wait for approval under the path, each with its audit "
        "row. The password, sealed to the session like a login's, is asked again unless this session approved "
        "within the last 10 s. With nothing waiting under the path nothing is decided and no row is written: the "
        "answer is 200 with \"Nothing waits for approval under <path>: nothing was approved\" (\"rejected\" for a "
        "rejection; <path> \"/\" for the whole tree) in place of \"OK\"; /api/settings/read/{keys} shows what "
        "waits, /api/settings/original/read/{keys} what is in force.";
    validate.userTypes = {kesto::UserType::kSysAdmin};
    validate.doc.responses = Answers({200, 500, 401, 429, 503});
    NameKeys(validate);
    rows.push_back(std::move(validate));

    Endpoint original = SettingsRow(
        Method::kGet, "/api/settings/original/read/*", "SettingsOriginalRead", "Read Settings",
        [](core::AppComponents* components, const Request& request) { return Read(components, request, true); });
    original.auth = Auth::kOpen;
    original.doc.responses = {
        {200, "application/json", "Json"}, {500, "text/plain", "String", "\"ErrMsg:Settings not found\": no element under these keys"}, {503, "text/plain", "String"}};
    NameKeys(original);
    rows.push_back(std::move(original));

    Endpoint write = SettingsRow(Method::kPost, "/api/settings/write/*", "SettingsWrite",
                                 "Save modified settings to the device.", SettingsWrite);
    write.body = {"body", BodyKind::kText, "String"};
    write.doc.consumes = "application/json";
    write.check = Check::kAccessRights;
    write.userTypes = {kesto::UserType::kSysAdmin, kesto::UserType::kServiceEngineer};
    write.doc.responses = Answers({200, 400, 401, 500, 503});
    write.doc.description = kWriteDescription;
    NameKeys(write);
    rows.push_back(std::move(write));

    Endpoint secret = SettingsRow(Method::kPost, "/api/secret-settings/write/*", "SecretSettingsWrite",
                                  "Save modified secret settings to the device.", SecretSettingsWrite);
    secret.body = {"body", BodyKind::kText, "String"};
    secret.doc.consumes = "application/json";
    secret.check = Check::kAccessRights;
    secret.userTypes = {kesto::UserType::kSysAdmin, kesto::UserType::kServiceEngineer};
    secret.doc.responses = Answers({200, 400, 401, 429, 500, 503});
    secret.doc.description = kWriteDescription;
    NameKeys(secret);
    rows.push_back(std::move(secret));

    Endpoint read = SettingsRow(
        Method::kGet, "/api/settings/read/*", "SettingsRead", "Read Settings",
        [](core::AppComponents* components, const Request& request) { return Read(components, request, false); });
    read.auth = Auth::kOpen;
    read.doc.responses = {
        {200, "application/json", "Json"}, {500, "text/plain", "String", "\"ErrMsg:Settings not found\": no element under these keys"}, {503, "text/plain", "String"}};
    NameKeys(read);
    rows.push_back(std::move(read));

    Endpoint sealed = SettingsRow(Method::kGet, "/api/settings/sealed-state", "GetSealedState",
                                  "Get calibration sealed state.", GetSealedState);
    sealed.auth = Auth::kOpen;
    sealed.doc.responses = {{200, "application/json", "SealedState"}, {503, "text/plain", "String"}};
    rows.push_back(std::move(sealed));

    Endpoint validity =
        SettingsRow(Method::kGet, "/api/settings/calibration-validity", "GetCalibrationValidity",
                    "Get the remaining calibration validity in number of days.", GetCalibrationValidity);
    validity.auth = Auth::kOpen;
    validity.doc.responses = {
        {200, "application/json", "CalibrationValidity"}, {500, "text/plain", "String"}, {503, "text/plain", "String"}};
    rows.push_back(std::move(validity));
    return rows;
}

}  // namespace korvan::web
