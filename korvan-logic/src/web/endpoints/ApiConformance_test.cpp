// The API document as a client developer reads it, checked against the server:
// every operation the instrument's own document lists is called as each kind
// of caller, with a request built from the document's schemas and with the
// invalid ones a client gets wrong, and every answer must be a status the
// operation lists, with a content type and a body its schema allows.

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <sys/wait.h>
#include <functional>
#include <map>
#include <set>
#include <json/json.h>

#include "korvan-logic/user/LoginSession.h"
#include "korvan-logic/web/BaseApi.h"
#include "web/endpoints/RoutesTestSupport.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;

// Whether a JSON value fits a schema of the document: the subset of OpenAPI
// 3.0 the document uses ($ref, allOf, type, format bounds, nullable,
// required, properties, additionalProperties, items). Objects are closed: a
// member the schema does not name is off it.
class SchemaCheck {
public:
    explicit SchemaCheck(const Json::Value& document) : schemas_(document["components"]["schemas"]) {}

    // Adds a line to faults for each mismatch and mostly goes on, so one call can report several.
    // The where text grows with the recursion: starting from "body", a member adds ".items" and an
    // array element "[2]", which gives "body.items[2]".
    void Check(const Json::Value& schema, const Json::Value& value, const std::string& where,
               std::vector<std::string>& faults) const
    {
        if (schema.isMember("$ref")) {
            const std::string ref = schema["$ref"].asString();
            // The schema's name is what follows the last slash:
            // "#/components/schemas/AnemometerConnected" gives "AnemometerConnected". Members
            // beside the reference are not read, as the referenced schema alone decides.
            const auto name = ref.substr(ref.rfind('/') + 1);
            if (!schemas_.isMember(name)) {
                faults.push_back(where + ": no schema " + ref);
                return;
            }
            Check(schemas_[name], value, where, faults);
            return;
        }
        if (value.isNull()) {
            // References are already followed here, so the nullable flag read is that of the
            // schema itself. A schema with neither type nor allOf takes null like any other value.
            // Past this block the value is never null, which the type checks below rely on.
            if (!schema.get("nullable", false).asBool() && (schema.isMember("type") || schema.isMember("allOf"))) {
                faults.push_back(where + ": null where the document says never null");
            }
            return;
        }
        if (schema.isMember("allOf")) {
            // Every part has to accept the whole value. As objects are closed, an object part also
            // faults a member that only another part names.
            for (const auto& part : schema["allOf"]) {
                Check(part, value, where, faults);
            }
            return;
        }
        if (!schema.isMember("type")) {
            return;  // any value
        }
        const std::string type = schema["type"].asString();
        // Reports the value itself with the fault, on one line and cut to 80 characters, so that a
        // large answer does not flood the report.
        const auto off = [&](const std::string& what) {
            Json::StreamWriterBuilder writer;
            writer["indentation"] = "";
            auto text = Json::writeString(writer, value);
            faults.push_back(where + ": " + what + " (" + text.substr(0, 80) + ")");
        };
        if (type == "string") {
            if (!value.isString()) {
                off("not a string");
            }
        } else if (type == "boolean") {
            if (!value.isBool()) {
                off("not a boolean");
            }
        } else if (type == "integer") {
            // The explicit boolean test keeps true and false from passing as numbers. The bounds
            // are compared only where the value fits the type read, as asInt64 and asUInt64 throw
            // outside their range: -1 skips the maximum test, and a value above the signed range
            // skips the minimum test, neither of which it could fail.
            if (!value.isIntegral() || value.isBool()) {
                off("not an integer");
            } else if ((schema.isMember("minimum") && value.isInt64() && value.asInt64() < schema["minimum"].asInt64()) ||
                       (schema.isMember("maximum") && value.isUInt64() &&
                        value.asUInt64() > schema["maximum"].asUInt64())) {
                off("out of its range");
            }
        } else if (type == "number") {
            if (!value.isNumeric() || value.isBool()) {
                off("not a number");
            }
        } else if (type == "array") {
            if (!value.isArray()) {
                off("not an array");
                return;
            }
            for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
                Check(schema["items"], value[i], where + "[" + std::to_string(i) + "]", faults);
            }
        } else if (type == "object") {
            if (!value.isObject()) {
                off("not an object");
                return;
            }
            // A schema without a required list gives a null value here, which has no elements, so
            // the loop is simply not entered.
            for (const auto& name : schema["required"]) {
                if (!value.isMember(name.asString())) {
                    faults.push_back(where + ": member '" + name.asString() + "' missing");
                }
            }
            // A named property is checked by its own schema, any other member by
            // additionalProperties if the schema has it. With neither, the member is a fault,
            // which is how an answer with an undocumented member is found.
            for (const auto& name : value.getMemberNames()) {
                if (schema["properties"].isMember(name)) {
                    Check(schema["properties"][name], value[name], where + "." + name, faults);
                } else if (schema.isMember("additionalProperties")) {
                    Check(schema["additionalProperties"], value[name], where + "." + name, faults);
                } else {
                    faults.push_back(where + ": member '" + name + "' the document does not name");
                }
            }
        }
    }

    // A value the schema allows, every member given.
    Json::Value Example(const Json::Value& schema, int depth = 0) const
    {
        if (schema.isMember("$ref")) {
            const std::string ref = schema["$ref"].asString();
            // Ends a schema that refers to itself. Each reference and each object member adds one
            // to depth, and a reference met at depth 9 or more becomes null instead of being
            // followed.
            return depth > 8 ? Json::Value() : Example(schemas_[ref.substr(ref.rfind('/') + 1)], depth + 1);
        }
        if (schema.isMember("allOf")) {
            // The first part alone shapes the example; the others are not merged in.
            return Example(schema["allOf"][0], depth);
        }
        // A default given by the document wins over the made-up values below, whatever the type.
        if (schema.isMember("default")) {
            return schema["default"];
        }
        const std::string type = schema.get("type", "").asString();
        if (type == "string") {
            return "walk";
        }
        if (type == "boolean") {
            return false;
        }
        if (type == "integer") {
            // Takes 1 unless the minimum is higher: a minimum of 5 gives 5, a minimum of 0 or none
            // gives 1. The maximum is not looked at.
            return schema.isMember("minimum") && schema["minimum"].asInt64() > 1 ? schema["minimum"] : Json::Value(1);
        }
        if (type == "number") {
            return 1.5;
        }
        if (type == "array") {
            // An empty array fits whatever schema its items have, so no element has to be made.
            return Json::Value(Json::arrayValue);
        }
        if (type == "object") {
            Json::Value object(Json::objectValue);
            for (const auto& name : schema["properties"].getMemberNames()) {
                object[name] = Example(schema["properties"][name], depth + 1);
            }
            return object;
        }
        return Json::Value(Json::objectValue);
    }

private:
    // Refers into the caller's document, which must outlive this object and stay unchanged
    // meanwhile.
    const Json::Value& schemas_;
};

std::string Compact(const Json::Value& value)
{
    // With an empty indentation the writer puts everything on one line, so the text can stand in a
    // request line or a header as well as in a body.
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

std::string MediaType(const std::string& contentType)
{
    // Drops the parameters: "application/json; charset=utf-8" becomes "application/json". Without
    // a semicolon find returns npos and the whole text is kept. The case of the letters is left as
    // it came.
    std::string type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && type.back() == ' ') {
        type.pop_back();
    }
    return type;
}

// The kinds of caller a client developer meets.
enum class Caller { kNobody, kStale, kOperator, kUserAdmin, kSysAdmin, kEngineerKey, kUserless };

const char* CallerName(Caller caller)
{
    // Without a default case a compiler's switch warning can point at an enumerator added without
    // a name. The question mark after the switch is for values outside the enumeration.
    switch (caller) {
    case Caller::kNobody: return "nobody";
    case Caller::kStale: return "stale token";
    case Caller::kOperator: return "operator";
    case Caller::kUserAdmin: return "user administrator";
    case Caller::kSysAdmin: return "system administrator";
    case Caller::kEngineerKey: return "service engineer's key";
    case Caller::kUserless: return "userless session";
    }
    return "?";
}

// One request of a walk: what it is, and how it is made wrong.
enum class Variant { kValid, kNullBody, kUnreadableBody, kTooLarge, kBadParameter, kMissingParameter, kCrossSite };

const char* VariantName(Variant variant)
{
    switch (variant) {
    case Variant::kValid: return "valid";
    case Variant::kNullBody: return "null body";
    case Variant::kUnreadableBody: return "unreadable body";
    case Variant::kTooLarge: return "too large";
    case Variant::kBadParameter: return "bad parameter";
    case Variant::kMissingParameter: return "missing parameter";
    case Variant::kCrossSite: return "cross-site";
    }
    return "?";
}

// One method of one path. The spec pointer leads into the fixture's parsed document, so it holds
// as long as that document is neither changed nor parsed again.
struct Operation {
    std::string method;  // upper case
    std::string path;    // as the document names it
    const Json::Value* spec = nullptr;
};

// Loads the API document from the running server, turns it into a list of operations and walks
// them. For each call Request builds the text from the operation's spec, Judge compares the answer
// with the same spec, and RefreshCallers or Settle repairs what the call changed. Faults are
// gathered rather than asserted one by one, so a single run shows them all in Report.
class ApiConformanceTest : public RoutesTest {
protected:
    // The lambda is handed to the base constructor before this class's own members exist, so it
    // must touch inherited members alone. Using document_ or tokens_ here could reach them before
    // they are constructed.
    ApiConformanceTest() :
        RoutesTest([this](core::AppComponents::Members& members, const std::filesystem::path&) {
            // A user administrator may make keys for service engineers, signed
            // with the instrument's service key pair. Without the login
            // service, which lets one login in at a time: the callers are
            // logged in side by side.
            kesto::Binary servicePublic(crypto_sign_PUBLICKEYBYTES);
            kesto::Binary serviceSecret(crypto_sign_SECRETKEYBYTES);
            // libsodium writes into the two buffers without knowing their size, so they must
            // already have the full key lengths given above. The pair is made anew for each
            // fixture and then passed on as hex text in the configuration.
            crypto_sign_keypair(servicePublic.data(), serviceSecret.data());
            config_["UserManager"]["AllowServiceEngineerTokenCreationForUserAdmin"] = true;
            config_["UserManager"]["ServiceKey"] = kesto::BinaryToHexString(servicePublic);
            config_["UserManager"]["ServicePrivateKey"] = kesto::BinaryToHexString(serviceSecret);
            UseUsersOfTheTrail(members);
            userManager->SetLoginService(nullptr);
        })
    {
        RestartWithResources();
        userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, true, true);
        // Two fixed users the walk relies on: "ua" makes the service engineers' keys and is the
        // username put into example bodies, and "tina" is the target wherever a uniqueName is
        // asked for.
        EXPECT_EQ(userManager->AddUser("ua", "secret-ua", kesto::UserType::kUserAdmin, "Ua", "Keys"), 0);
        EXPECT_EQ(userManager->AddUser("tina", "secret-tina", kesto::UserType::kOperator, "Tina", "Target"), 0);
        const auto answer = Call(Get("/api-docs/oas-3.0.0.json"));
        // These are EXPECT checks because GoogleTest's ASSERT macros cannot be used in a
        // constructor. The construction therefore goes on after a failure, and the test itself
        // must check that there are operations to walk.
        EXPECT_EQ(answer.status, 200);
        EXPECT_TRUE(Json::Reader().parse(answer.body, document_));
        // From here on check_ and operations_ refer into document_, so it has to be parsed before
        // this line and left alone afterwards.
        check_ = std::make_unique<SchemaCheck>(document_);
        for (const auto& path : document_["paths"].getMemberNames()) {
            for (const auto& method : document_["paths"][path].getMemberNames()) {
                std::string upper = method;
                std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
                operations_.push_back({upper, path, &document_["paths"][path][method]});
            }
        }
        // What ends a login or changes the site comes last, the logout at the very end.
        const auto rank = [](const Operation& operation) {
            // Ranks an operation by its id: 3 for the logout, 2 for those in the list below, 1 for
            // the rest. An operation added to the document that ends logins or changes the site
            // belongs in that list, otherwise it runs among the ordinary ones.
            const std::string id = (*operation.spec)["operationId"].asString();
            if (id == "LogoutSession") {
                return 3;
            }
            static const std::set<std::string> late = {"InitializeNewSite", "JoinSiteWithLocalUserList",
                                                       "InitializeUserlessMode", "Restore", "SetLocalUserList",
                                                       "DeleteReport", "ModifyLocalUser", "BlockUser"};
            return late.contains(id) ? 2 : 1;
        };
        // The stable sort keeps the order of the document's members within a rank, so the calls
        // come in the same order from run to run.
        std::stable_sort(operations_.begin(), operations_.end(),
                         [&rank](const Operation& a, const Operation& b) { return rank(a) < rank(b); });
    }

    // A user of that type, logged in; a fresh name each time.
    std::optional<std::string> LoggedInToken(kesto::UserType type)
    {
        // The password follows from the name, "secret-walker1" for "walker1", so nothing but the
        // name has to be carried to the login below.
        const std::string name = "walker" + std::to_string(++made_);
        if (userManager->AddUser(name, "secret-" + name, type, name, "Walk") != 0) {
            return std::nullopt;
        }
        user::SessionId session = 0;
        // Operators open their session through the username call, the other types through
        // OpenLoginSession. Any step that fails gives an empty result, which Works later reports
        // as a caller without a usable token.
        const auto opened = type == kesto::UserType::kOperator
                                ? userManager->OpenLoginSessionWithUsername(&session, name)
                                : userManager->OpenLoginSession(&session, name);
        if (opened != 0 || userManager->LogIn(session, "secret-" + name) != 0) {
            return std::nullopt;
        }
        return userManager->GetSessionToken(session);
    }

    // A service engineer's key made by the user administrator, its session opened with the key and logged in.
    std::optional<std::string> EngineerKeyToken()
    {
        const std::string name = "key" + std::to_string(++made_);
        user::SessionId admin = 0;
        // Needs the user "ua" to exist; RefreshCallers adds it again, if a call removed it, before
        // it asks for a key.
        if (userManager->OpenLoginSession(&admin, "ua") != 0 || userManager->LogIn(admin, "secret-ua") != 0) {
            return std::nullopt;
        }
        const auto [made, token] = userManager->CreateNewToken(admin, name, "Kay", "Key",
                                                               kesto::UserType::kServiceEngineer, 3, 6, 4102444800,
                                                               "secret-" + name);
        // The key's bytes are read back within the administrator's session that made it, so this
        // has to come before the logout.
        const auto [read, bytes] = userManager->GetTokenData(admin, name);
        // Logs the administrator out before the results are looked at, so that a failed key does
        // not leave this extra session open.
        userManager->LogOut(admin);
        Settle();
        if (made != 0 || read != 0) {
            return std::nullopt;
        }
        user::SessionId session = 0;
        // Opens the engineer's session from the key's bytes instead of a name, then logs in with
        // the password the key was made with.
        if (userManager->OpenLoginSessionWithToken(&session, kesto::Binary(bytes.begin(), bytes.end())) != 0 ||
            userManager->LogIn(session, "secret-" + name) != 0) {
            return std::nullopt;
        }
        return userManager->GetSessionToken(session);
    }

    // Back to the menu, users managed, and every caller with a token that works.
    void Settle()
    {
        Run();
        // Any call of the walk may have moved the instrument to another domain. Comparing with the
        // name noted at the start leaves it alone when it is already there. The user mode and the
        // tokens are not touched here; they are RefreshCallers' part.
        if (controller->GetCurrentDomain().GetName() != home_) {
            controller->ChangeToDomainMenuScreen();
            Run();
        }
    }

    // Makes every kind of caller ready again after a call, replacing only what no longer works.
    // Nobody gets no entry in tokens_, and the userless session is set by the test itself.
    void RefreshCallers()
    {
        Settle();
        // A call such as InitializeUserlessMode may have switched the user management. It is
        // switched back first, since the logins below need managed users. The two fixed users are
        // added again only when "ua" is gone from the stores.
        if (userManager->GetUserManagementMode() != user::UserManagementMode::kUserManagementEnabled) {
            userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, true, true);
            if (!userManager->GetUserFromStores("ua")) {
                userManager->AddUser("ua", "secret-ua", kesto::UserType::kUserAdmin, "Ua", "Keys");
                userManager->AddUser("tina", "secret-tina", kesto::UserType::kOperator, "Tina", "Target");
            }
        }
        const std::pair<Caller, kesto::UserType> typed[] = {{Caller::kOperator, kesto::UserType::kOperator},
                                                            {Caller::kUserAdmin, kesto::UserType::kUserAdmin},
                                                            {Caller::kSysAdmin, kesto::UserType::kSysAdmin}};
        for (const auto& [caller, type] : typed) {
            // A token that still works is kept, as a renewal adds one more user to the instrument.
            // A login that fails leaves an empty entry, which is tried again at the next refresh.
            if (!Works(caller)) {
                tokens_[caller] = LoggedInToken(type);
            }
        }
        if (!Works(Caller::kEngineerKey)) {
            tokens_[Caller::kEngineerKey] = EngineerKeyToken();
        }
        // Asks whether an entry exists, not whether it works: this token is meant not to work, and
        // a test with Works would make a new user after every call.
        if (!tokens_.contains(Caller::kStale)) {
            // A login that ended at the instrument: its token stays with the client.
            const auto stale = LoggedInToken(kesto::UserType::kSysAdmin);
            const auto session = stale ? userManager->ResolveSessionToken(*stale) : std::nullopt;
            if (session) {
                // Ends the session at the instrument while the token text is kept, so requests
                // still carry a token that once belonged to a real login.
                userManager->LogOut(*session);
            }
            tokens_[Caller::kStale] = stale;
        }
        Settle();
    }

    bool Works(Caller caller) const
    {
        const auto found = tokens_.find(caller);
        if (found == tokens_.end() || !found->second) {
            return false;
        }
        // A token that resolves to a session is not enough; the session must also be logged in. A
        // call that ended the login therefore makes this false and leads to a new token.
        const auto session = userManager->ResolveSessionToken(*found->second);
        return session && userManager->IsLoggedIn(*session);
    }

    std::string ParameterValue(const Operation& operation, const Json::Value& parameter, Variant variant) const
    {
        const std::string name = parameter["name"].asString();
        // These two names come before the variant is looked at, so they keep a usable value in
        // every variant. The slash is already written as %2F because Request puts values into the
        // target without encoding them.
        if (name == "keys") {
            // A nested element to read (its "/" as a generated client sends it), a text to write.
            return operation.method == "GET" ? "Network%2FEnable" : "InstrumentLabel";
        }
        if (name == "uniqueName") {
            return "tina";
        }
        if (variant == Variant::kBadParameter && parameter["schema"]["type"] != "string") {
            return "x-not-a-number";
        }
        // A string is used bare, other values as their JSON text: 1 gives "1" and false gives
        // "false". Compact on a string would add quotes.
        const Json::Value example = check_->Example(parameter["schema"]);
        return example.isString() ? example.asString() : Compact(example);
    }

    // Builds the raw HTTP text of one call. The parameters go to the path, the query or the
    // headers as the document places them, then come the caller's token, the variant's changes and
    // the body. The caller must have been refreshed before, as the token is taken from tokens_ as
    // it stands.
    std::string Request(const Operation& operation, Caller caller, Variant variant)
    {
        std::string target = operation.path;
        std::string query;
        std::string headers = "Host: localhost\r\n";
        for (const auto& parameter : (*operation.spec)["parameters"]) {
            const std::string name = parameter["name"].asString();
            const std::string place = parameter["in"].asString();
            const bool typed = parameter["schema"]["type"] != "string";
            std::string value = ParameterValue(operation, parameter, variant);
            // Text parameters are left out of the bad-parameter request, so that the wrong values
            // are those of typed parameters: a number is sent as "x-not-a-number".
            if (variant == Variant::kBadParameter && !typed) {
                continue;
            }
            if (place == "path") {
                // The two extra characters are the braces: "/users/{id}" with the value 1 becomes
                // "/users/1". The path must contain the placeholder, as replace throws when find
                // gives npos.
                target.replace(target.find("{" + name + "}"), name.size() + 2, value);
            } else if (place == "query") {
                if (variant == Variant::kMissingParameter && parameter["required"].asBool()) {
                    continue;
                }
                // The first parameter opens the query and the others are joined to it, so a and b
                // with the value 1 give "?a=1&b=1".
                query += (query.empty() ? "?" : "&") + name + "=" + value;
            } else if (place == "header") {
                headers += name + ": " + value + "\r\n";
            }
        }
        const auto token = tokens_.find(caller);
        // A caller without an entry, or with an empty one, sends no Authorization header at all.
        // That is how the caller nobody is made.
        if (token != tokens_.end() && token->second) {
            headers += "Authorization: Bearer " + *token->second + "\r\n";
        }
        if (variant == Variant::kCrossSite) {
            headers += "Origin: http://elsewhere.example\r\n";
        }
        std::string body;
        // An operation without a request body gives a null value here, which has no member names.
        // The loop is then skipped, no Content-Type is sent and the length is 0.
        const Json::Value& content = (*operation.spec)["requestBody"]["content"];
        for (const auto& type : content.getMemberNames()) {
            headers += "Content-Type: " + type + "\r\n";
            const Json::Value& schema = content[type]["schema"];
            // The two broken bodies differ in kind: "null" is readable JSON of the wrong shape,
            // while the other text stops after a colon and cannot be parsed.
            if (variant == Variant::kNullBody) {
                body = "null";
            } else if (variant == Variant::kUnreadableBody) {
                body = "{\"walk\":";
            } else if (schema.get("format", "") == "binary") {
                // Written by hand, as Example looks at the type alone and would return the text
                // "walk" for a binary string.
                body = "PK\x05\x06" + std::string(18, '\0');
            } else if (operation.path.find("{keys}") != std::string::npos) {
                // Goes with ParameterValue, which picks InstrumentLabel for writes: that setting
                // is a text, so the body must be a JSON string. Changing one means changing the
                // other.
                body = "\"Walker\"";
            } else {
                Json::Value example = check_->Example(schema);
                // A user the instrument knows, not logged in.
                if (example.isObject() && example.isMember("username")) {
                    example["username"] = "ua";
                }
                body = Compact(example);
            }
        }
        // Announces 1 GiB (1024 x 1024 x 1024 bytes) and sends none of it, so the server has to
        // answer from the head alone. A server that waited for the body would leave the call
        // hanging until a timeout.
        if (variant == Variant::kTooLarge) {
            return operation.method + " " + target + query + " HTTP/1.1\r\n" + headers +
                   "Content-Length: 1073741824\r\n\r\n";
        }
        return operation.method + " " + target + query + " HTTP/1.1\r\n" + headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // The faults of one answer against the operation's document.
    void Judge(const Operation& operation, const std::string& who, const HttpAnswer& answer)
    {
        ++calls_;
        // Noted before any check, so an undocumented status also shows in the report's list of
        // never served operations.
        answered_[operation.method + " " + operation.path].insert(answer.status);
        if (answer.status >= 200 && answer.status < 300) {
            served_.insert(operation.method + " " + operation.path);
        }
        const Json::Value& responses = (*operation.spec)["responses"];
        const std::string status = std::to_string(answer.status);
        // Without an entry for the status there is nothing to compare headers or body with, so the
        // judging ends after this one fault.
        if (!responses.isMember(status)) {
            faults_.insert(operation.method + " " + operation.path + ": undocumented " + status + " (" + who +
                           "): " + answer.body.substr(0, 120));
            return;
        }
        const Json::Value& response = responses[status];
        for (const auto& header : response["headers"].getMemberNames()) {
            if (!response["headers"][header]["required"].asBool()) {
                continue;
            }
            // HttpAnswer keeps header names in lower case, so the document's "Retry-After" has to
            // be looked up as "retry-after".
            std::string lower = header;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            if (!answer.Has(lower)) {
                faults_.insert(operation.method + " " + operation.path + " " + status + ": no " + header + " (" + who +
                               ")");
            }
        }
        if (answer.body.empty() && !answer.Has("content-type")) {
            // No body: an operation with no content, a 5xx the document says may come bare, or empty text.
            const bool text = response["content"].isMember("text/plain");
            // A 200 documented with JSON that comes bare is a fault, while a bare 503 passes, and
            // so does a bare 200 whose content is text/plain. An empty body that does carry a
            // content type does not come here and is checked like any other.
            if (response.isMember("content") && answer.status < 500 && !text) {
                faults_.insert(operation.method + " " + operation.path + " " + status + ": no body (" + who + ")");
            }
            return;
        }
        const std::string type = MediaType(answer.Header("content-type"));
        if (!response["content"].isMember(type)) {
            faults_.insert(operation.method + " " + operation.path + " " + status + ": content type '" + type +
                           "' not documented (" + who + ")");
            return;
        }
        // Schemas are checked for JSON alone; for other types the documented media type is enough.
        if (type != "application/json") {
            return;
        }
        ++checkedBodies_;
        Json::Value value;
        if (!Json::Reader().parse(answer.body, value)) {
            faults_.insert(operation.method + " " + operation.path + " " + status + ": not JSON (" + who + ")");
            return;
        }
        std::vector<std::string> off;
        // The check fills a list of its own, so that the loop below can put the operation, the
        // status and the caller in front of each fault.
        check_->Check(response["content"][type]["schema"], value, "body", off);
        for (const auto& fault : off) {
            faults_.insert(operation.method + " " + operation.path + " " + status + ": " + fault + " (" + who + ")");
        }
    }

    // Sends every operation as every caller in every fitting variant. The operations are the outer
    // loop, so those ranked late stay behind all others for all callers. With invalidToo false,
    // each caller sends the valid request alone.
    void Walk(const std::vector<Caller>& callers, bool invalidToo)
    {
        for (const auto& operation : operations_) {
            const bool hasBody = (*operation.spec).isMember("requestBody");
            const bool jsonBody = hasBody && (*operation.spec)["requestBody"]["content"].isMember("application/json");
            bool typedParameter = false;
            bool requiredQuery = false;
            for (const auto& parameter : (*operation.spec)["parameters"]) {
                // One typed parameter is enough to make the bad-parameter request worthwhile; one
                // required query parameter does the same for the missing one.
                typedParameter = typedParameter || parameter["schema"]["type"] != "string";
                requiredQuery = requiredQuery || (parameter["in"] == "query" && parameter["required"].asBool());
            }
            // The variants follow from what the operation takes. Without a body and with text
            // parameters in the path alone there are 3: valid, too large and cross-site. A JSON
            // body, a typed parameter and a required query parameter bring it to 7, which makes 42
            // calls for six callers.
            std::vector<Variant> variants = {Variant::kValid};
            if (invalidToo) {
                variants.push_back(Variant::kTooLarge);
                variants.push_back(Variant::kCrossSite);
                if (jsonBody) {
                    variants.push_back(Variant::kNullBody);
                    variants.push_back(Variant::kUnreadableBody);
                }
                if (typedParameter) {
                    variants.push_back(Variant::kBadParameter);
                }
                if (requiredQuery) {
                    variants.push_back(Variant::kMissingParameter);
                }
            }
            for (const Caller caller : callers) {
                for (const Variant variant : variants) {
                    const auto request = Request(operation, caller, variant);
                    const auto answer = Call(request, "127.0.0.9");
                    Judge(operation, std::string(CallerName(caller)) + ", " + VariantName(variant), answer);
                    // Any call may have logged someone out, so the tokens are renewed before the
                    // next one. In userless mode this must not happen, as RefreshCallers would
                    // switch the instrument back to managed users; there only the domain is put
                    // back.
                    if (caller != Caller::kUserless) {
                        RefreshCallers();
                    } else {
                        Settle();
                    }
                }
            }
        }
    }

    std::string Report() const
    {
        // The counts come first, then the operations that never got a 2xx with the statuses they
        // did get, then the faults. An operation never served is information, not a fault, and
        // does not fail the test.
        std::string text = std::to_string(calls_) + " calls, " + std::to_string(served_.size()) + " of " +
                           std::to_string(operations_.size()) + " operations served at least once, " +
                           std::to_string(checkedBodies_) + " JSON bodies checked, " + std::to_string(faults_.size()) +
                           " faults";
        for (const auto& operation : operations_) {
            if (!served_.contains(operation.method + " " + operation.path)) {
                text += "\n  (never served: " + operation.method + " " + operation.path + "; answered";
                const auto found = answered_.find(operation.method + " " + operation.path);
                // An operation that was not called has no entry, and the empty set then stands in
                // for it.
                for (const int status : found == answered_.end() ? std::set<int>{} : found->second) {
                    text += " " + std::to_string(status);
                }
                text += ")";
            }
        }
        for (const auto& fault : faults_) {
            text += "\n  " + fault;
        }
        return text;
    }

    // Declared before check_, which refers into it, so that it is destroyed after it.
    Json::Value document_;
    std::unique_ptr<SchemaCheck> check_;
    std::vector<Operation> operations_;
    // A missing entry and an empty one both mean no token: the first for a caller never set up,
    // the second for a login that failed.
    std::map<Caller, std::optional<std::string>> tokens_;
    // A set, so the same fault is listed once however often it occurs. The caller and the variant
    // are part of the text and keep their faults apart.
    std::set<std::string> faults_;
    std::set<std::string> served_;
    std::map<std::string, std::set<int>> answered_;
    // Read once the base is constructed but before this class's constructor body runs, so it names
    // the domain the instrument starts in. Settle returns to it.
    std::string home_ = controller->GetCurrentDomain().GetName();
    // Shared by users and keys, so a number is never used twice: "walker1" may be followed by
    // "key2".
    int made_ = 0;
    int calls_ = 0;
    int checkedBodies_ = 0;
};

TEST_F(ApiConformanceTest, EveryAnswerIsOneTheDocumentLists)
{
    RefreshCallers();
    for (const Caller caller : {Caller::kOperator, Caller::kUserAdmin, Caller::kSysAdmin, Caller::kEngineerKey}) {
        // Without this the walk could go green for the wrong reason: a caller whose login failed
        // sends no token and would be judged as nobody.
        ASSERT_TRUE(Works(caller)) << CallerName(caller);
    }
    // Keeps a document that was not read, or read in part, from passing as a walk without faults.
    ASSERT_GT(operations_.size(), 80U);
    Walk({Caller::kNobody, Caller::kStale, Caller::kOperator, Caller::kUserAdmin, Caller::kSysAdmin,
          Caller::kEngineerKey},
         true);
    // The userless session, in userless mode.
    userManager->SetUserManagementMode(user::UserManagementMode::kUserless, true, true);
    // Fetched after the switch to userless mode, and set by hand because RefreshCallers does not
    // handle this caller.
    tokens_[Caller::kUserless] = userManager->GetSessionToken(user::UserlessSessionId);
    ASSERT_TRUE(tokens_[Caller::kUserless]);
    Walk({Caller::kUserless}, false);
    // Printed on success too, as the operations never served would otherwise go unseen.
    std::cout << Report() << std::endl;
    EXPECT_TRUE(faults_.empty()) << Report();
}

// A client generated from the document (openapi-typescript's types,
// openapi-fetch's calls, type-checked with the document's types alone) walks
// the QA administrator's job: open a session, log in, read a page of the
// trail, export it and verify the export, log out.
TEST_F(ApiConformanceTest, AClientGeneratedFromTheDocumentWalksTheQaAdministratorsJob)
{
    const char* source = std::getenv("KORVAN_SOURCE_DIR");
    const std::filesystem::path root = source != nullptr ? source : KORVAN_BUILT_IN_SOURCE_DIR;
    const auto modules = root / "build/npm/node_modules";
    // Checked before any user or file is made. A machine without node or the packages skips the
    // test rather than failing it.
    if (!std::filesystem::exists(modules / "openapi-fetch") || !std::filesystem::exists(modules / "tweetnacl") ||
        std::system("node --version > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "the client's packages are not installed (scripts/install-deps.sh)";
    }
    ASSERT_EQ(userManager->AddUser("qa", "secret-qa", kesto::UserType::kSysAdmin, "Quinn", "Audit"), 0);
    Settle();
    const auto work = dir_.Path() / "client";
    std::filesystem::create_directories(work);
    for (const char* file : {"generate.mjs", "walk.mts", "tsconfig.json"}) {
        // The client is built in the test's own directory, so the generated types and the compiled
        // script do not land in the source tree.
        std::filesystem::copy_file(root / "scripts/npm/client-walk" / file, work / file);
    }
    // Node looks for packages in a node_modules directory beside the script, so the link lets the
    // copied files find them without a second installation.
    std::filesystem::create_directory_symlink(modules, work / "node_modules");
    // The document comes from the server under test, so the generated types describe what this
    // instrument really serves.
    kesto::WriteToFile((work / "oas-3.0.0.json").string(), Call(Get("/api-docs/oas-3.0.0.json")).body);
    // The steps are joined with &&, so a type error stops the command before the walk. The
    // compiler turns walk.mts into the walk.mjs that is run last, with the port, the user and the
    // password as its arguments.
    const std::string command = "cd '" + work.string() + "' && node generate.mjs oas-3.0.0.json api.d.ts && " +
                                "node node_modules/typescript/bin/tsc -p tsconfig.json && node walk.mjs " +
                                std::to_string(server_->GetPort()) + " qa secret-qa 2>&1";
    // Runs on another thread because this one has to keep the main loop turning. Waiting for the
    // command here would leave the client's requests unanswered and both sides stuck.
    auto run = std::async(std::launch::async, [command] {
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return std::make_pair(-1, output);
        }
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        const int status = pclose(pipe);
        // A command ended by a signal has no exit status and is reported as -1, the same as a pipe
        // that could not be opened.
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, output);
    });
    const auto [status, output] = AwaitWithLoop(run, std::chrono::seconds(300));
    std::cout << output;
    EXPECT_EQ(status, 0) << output;
    // The exit status alone would not show how far the walk came, so its output must also name the
    // verified export and the logout.
    EXPECT_THAT(output, ::testing::HasSubstr("signature valid"));
    EXPECT_THAT(output, ::testing::HasSubstr("logged out"));
    // Looks at the logout from the instrument's side: the client saying so is not enough, no login
    // may be left.
    EXPECT_FALSE(userManager->IsAnyUserLoggedIn());
}

}  // namespace
}  // namespace korvan::web
