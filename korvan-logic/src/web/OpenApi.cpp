/*
 * Turns a table of endpoints into an OpenAPI 3.0.0 document in JSON. Each documented row becomes
 * one operation under its path and method. The operation's answers are gathered by status: first
 * those the row documents, then those that follow from its declared checks, parameters and body.
 * One schema collector serves the whole table: it turns type names into references and keeps the
 * data objects they point to. Those objects are moved into the document at the end, so this has to
 * come after the last operation is built.
 */
#include "korvan-logic/web/OpenApi.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include <json/json.h>

#include "kesto-utils/Log.h"
#include "korvan-logic/web/Dtos.h"
#include "korvan-logic/web/BaseApi.h"
#include "web/Pipeline.h"

namespace korvan::web {

namespace {

// The description of an answer is built from this pointer as a std::string, which must not be
// given null, so a status without a phrase gets a text too.
const char* DocumentedReason(int status)
{
    const char* phrase = ReasonPhrase(status);
    return phrase ? phrase : "Unknown";
}

// OpenAPI keys the operations of a path by the method in lower case.
std::string MethodKey(Method method)
{
    switch (method) {
    case Method::kGet: return "get";
    case Method::kPost: return "post";
    case Method::kPut: return "put";
    case Method::kDelete: return "delete";
    case Method::kPatch: return "patch";
    case Method::kHead: return "head";
    case Method::kOptions: return "options";
    }
    // A method added to the enumeration but not to the switch would end up here and be documented
    // as "get".
    return "get";
}

// Both limits are inclusive. They are passed as 64 bits so that UINT32_MAX, 4294967295, arrives
// unchanged.
Json::Value Integer(const char* format, std::int64_t minimum, std::int64_t maximum)
{
    Json::Value schema;
    schema["type"] = "integer";
    schema["format"] = format;
    schema["minimum"] = Json::Int64(minimum);
    schema["maximum"] = Json::Int64(maximum);
    return schema;
}

Json::Value Typed(const char* type, const char* format = nullptr)
{
    Json::Value schema;
    schema["type"] = type;
    if (format != nullptr) {
        schema["format"] = format;
    }
    return schema;
}

// Refers by name alone: it resolves only when Object has stored a schema under the same name.
Json::Value Reference(std::string_view name)
{
    Json::Value schema;
    schema["$ref"] = "#/components/schemas/" + std::string(name);
    return schema;
}

// Collects the schemas of the document while operations refer to them.
class Schemas {
public:
    // Schema of a body or answer type name: "String", "binary" or an object.
    Json::Value ForTypeName(const std::string& typeName)
    {
        // A body or answer that names no type is described as text.
        if (typeName.empty() || typeName == "String") {
            return Typed("string");
        }
        if (typeName == "binary") {
            return Typed("string", "binary");
        }
        if (typeName == "Json") {
            // Any JSON value (a settings tree or one of its values).
            Json::Value any(Json::objectValue);
            // A schema without "type" restricts nothing, so the description is all that it says.
            any["description"] = "Any JSON value";
            return any;
        }
        // "X[]": a JSON array of X.
        if (typeName.size() > 2 && typeName.compare(typeName.size() - 2, 2, "[]") == 0) {
            Json::Value array;
            array["type"] = "array";
            // Takes off one pair of brackets and starts again, so names nest: "X[][]" is an array
            // of "X[]", which is an array of X. A bare "[]" is too short for this branch and is
            // looked up as a name.
            array["items"] = ForTypeName(typeName.substr(0, typeName.size() - 2));
            return array;
        }
        const dto::Schema* schema = FindDataObject(typeName);
        if (schema == nullptr) {
            // An unknown name does not stop the document: it is logged, and the type is described
            // as an object with no members listed.
            LOG(ERROR) << "API document: no data object named " << typeName;
            return Typed("object");
        }
        return Object(*schema);
    }

    // Describes a data object on its first use and returns a reference on every use. The name goes
    // into seen_ before the fields are visited, so an object that contains itself, directly or
    // through another, gets the reference instead of recursing without end.
    Json::Value Object(const dto::Schema& schema)
    {
        if (seen_.insert(schema.name).second) {
            Json::Value object;
            object["type"] = "object";
            // Made an object at once, so that a data object without fields is written with
            // "properties":{} and not with null.
            Json::Value& properties = object["properties"];
            properties = Json::Value(Json::objectValue);
            // The writer writes every member, null or not; a reader takes a
            // missing member as null, so a client sends them all too.
            for (const dto::Field& field : schema.fields) {
                Json::Value property = ForType(*field.type, field.nullable);
                if (!field.description.empty()) {
                    // Only an object field that is not nullable comes back as a bare reference. To
                    // carry a description it is wrapped:
                    // {"type":"object","allOf":[{"$ref":"..."}],"description":"..."}.
                    if (property.isMember("$ref")) {
                        Json::Value wrapped = Typed("object");
                        wrapped["allOf"].append(std::move(property));
                        property = std::move(wrapped);
                    }
                    property["description"] = std::string(field.description);
                }
                properties[std::string(field.name)] = std::move(property);
                // The first append creates the array, so a data object without fields has no
                // "required" at all; OpenAPI 3.0 does not allow an empty one.
                object["required"].append(std::string(field.name));
            }
            all_[std::string(schema.name)] = std::move(object);
        }
        return Reference(schema.name);
    }

    // Describes one field or element type. Objects go through Object, so they are collected along
    // the way and only a reference appears here.
    Json::Value ForType(const dto::TypeInfo& type, bool nullable = true)
    {
        Json::Value schema;
        switch (type.kind) {
        case dto::Kind::String: schema = Typed("string"); break;
        case dto::Kind::Boolean: schema = Typed("boolean"); break;
        case dto::Kind::Int32: schema = Integer("int32", INT32_MIN, INT32_MAX); break;
        // OpenAPI has no unsigned formats, so the limits carry the real range: 0 to 255 within
        // int32, and 0 to 4294967295 in int64, because that maximum does not fit int32.
        case dto::Kind::UInt8: schema = Integer("int32", 0, UINT8_MAX); break;
        case dto::Kind::UInt32: schema = Integer("int64", 0, UINT32_MAX); break;
        case dto::Kind::Int64: schema = Typed("integer", "int64"); break;
        case dto::Kind::Float32: schema = Typed("number", "float"); break;
        case dto::Kind::Float64: schema = Typed("number", "double"); break;
        case dto::Kind::Object:
            // A reference stands alone: siblings of "$ref" would be ignored.
            if (!nullable) {
                return Object(type.schema());
            }
            // The reference sits inside "allOf" so that the "nullable" set after the switch has a
            // place beside it.
            schema = Typed("object");
            schema["allOf"].append(Object(type.schema()));
            break;
        case dto::Kind::List:
            schema = Typed("array");
            // Elements take the default and are nullable even when the list is not: a non-nullable
            // list of Int32 has "nullable" on its items but not on the array.
            schema["items"] = ForType(*type.element);
            break;
        case dto::Kind::PairList:
            schema = Typed("object");
            // The keys are data and not fixed members, so only the schema of their values can be
            // given.
            schema["additionalProperties"] = Typed("string");
            break;
        }
        if (nullable) {
            schema["nullable"] = true;
        }
        return schema;
    }

    // Empties the collection, so call it once, after the last operation: an object first met later
    // would be referred to but missing from the document.
    Json::Value TakeAll() { return std::move(all_); }

private:
    // Holds views and not copies, so the names of the schemas must outlive the collector.
    std::set<std::string_view> seen_;
    // An object from the start, so that a document without data objects gets "schemas":{} and not
    // null.
    Json::Value all_{Json::objectValue};
};

Json::Value ParamSchema(ParamType type)
{
    switch (type) {
    case ParamType::kString: return Typed("string");
    case ParamType::kUInt64: {
        Json::Value schema = Typed("integer", "int64");
        // Only the lower limit is given: the largest unsigned 64-bit value does not fit the
        // std::int64_t that Integer takes.
        schema["minimum"] = 0;
        return schema;
    }
    case ParamType::kInt64: return Typed("integer", "int64");
    case ParamType::kInt32: return Integer("int32", INT32_MIN, INT32_MAX);
    case ParamType::kUInt32: return Integer("int64", 0, UINT32_MAX);
    case ParamType::kFloat64: return Typed("number", "double");
    case ParamType::kBoolean: return Typed("boolean");
    }
    return Typed("string");
}

const char* ParamPlace(ParamKind kind)
{
    switch (kind) {
    case ParamKind::kPath: return "path";
    case ParamKind::kQuery: return "query";
    case ParamKind::kHeader: return "header";
    }
    return "query";
}

bool EndsInTail(const Endpoint& row)
{
    return row.path.size() >= 2 && row.path.compare(row.path.size() - 2, 2, "/*") == 0;
}

// DocumentPath and Operation both take the name from here, because the {name} in the path and the
// name of the path parameter must be the same.
std::string TailName(const Endpoint& row)
{
    return row.doc.tailName.empty() ? "path" : row.doc.tailName;
}

// What one status of an operation means, and the bodies it comes with.
struct Answer {
    std::vector<std::string> causes;
    std::map<std::string, Json::Value> content;  // media type -> schema
    std::map<std::string, Json::Value> headers;  // header name -> header object
};

// The answers of one operation. OpenAPI has one response for each status, so different causes of
// the same status are merged: their texts are joined, and their media types stand side by side.
class Answers {
public:
    Answers(Schemas& schemas) : schemas_(schemas) {}

    void Add(int status, const std::string& contentType, const std::string& typeName, const std::string& cause)
    {
        // Creates the status on first use, so a call with nothing but a status still documents it.
        Answer& answer = answers_[status];
        if (!cause.empty() &&
            std::find(answer.causes.begin(), answer.causes.end(), cause) == answer.causes.end()) {
            answer.causes.push_back(cause);
        }
        // The first type given for a media type stands. When a row documents a 400 in JSON with a
        // type of its own, a later Error(400, ...) adds its cause but leaves that schema in place.
        if (!contentType.empty() && !answer.content.contains(contentType)) {
            answer.content[contentType] = schemas_.ForTypeName(typeName);
        }
    }
    // The JSON error body of the HTTP layer ({"status":"ERROR","code":N,"message":"..."}).
    void Error(int status, const std::string& cause) { Add(status, "application/json", "ErrorStatusDto", cause); }
    void Text(int status, const std::string& cause) { Add(status, "text/plain", "String", cause); }
    // Creates the status when it is not there yet. Unlike a media type in Add, a header given
    // twice keeps the later text.
    void Header(int status, const std::string& name, const std::string& description,
                Json::Value schema = Typed("string"))
    {
        Json::Value header;
        header["description"] = description;
        header["schema"] = std::move(schema);
        answers_[status].headers[name] = std::move(header);
    }
    bool Has(int status) const { return answers_.contains(status); }

    Json::Value Write() const
    {
        Json::Value responses(Json::objectValue);
        for (const auto& [status, answer] : answers_) {
            Json::Value response;
            std::string description = DocumentedReason(status);
            for (std::size_t i = 0; i < answer.causes.size(); ++i) {
                // With the phrase "Bad Request" and the causes "A" and "B." the text becomes "Bad
                // Request. A. B.": the first cause brings the full stop after the phrase, and each
                // cause is closed with one only if it has none.
                description += (i == 0 ? ". " : " ") + answer.causes[i];
                if (description.back() != '.') {
                    description += '.';
                }
            }
            response["description"] = description;
            for (const auto& [type, schema] : answer.content) {
                response["content"][type]["schema"] = schema;
            }
            for (const auto& [name, header] : answer.headers) {
                response["headers"][name] = header;
            }
            responses[std::to_string(status)] = std::move(response);
        }
        return responses;
    }

private:
    Schemas& schemas_;
    std::map<int, Answer> answers_;
};

// The names follow the order of the set. A type without a name, such as kUndefined, is skipped
// together with its comma.
std::string UserTypeNames(const std::set<kesto::UserType>& types)
{
    std::string names;
    for (const auto type : types) {
        const char* name = nullptr;
        switch (type) {
        case kesto::UserType::kOperator: name = "operator"; break;
        case kesto::UserType::kUserAdmin: name = "user administrator"; break;
        case kesto::UserType::kSysAdmin: name = "system administrator"; break;
        case kesto::UserType::kServiceEngineer: name = "service engineer"; break;
        case kesto::UserType::kUserlessMode: name = "userless session"; break;
        case kesto::UserType::kUndefined: break;
        }
        if (name != nullptr) {
            names += (names.empty() ? "" : ", ") + std::string(name);
        }
    }
    return names;
}

// Every answer the server itself gives a row besides its work's own: what the
// row's declaration makes the HTTP layer, the checks and the hand-off answer.
void AddServerAnswers(const Endpoint& row, Answers& answers)
{
    if (row.auth == Auth::kBearer) {
        // Only a row that asks for a known session documents a token that stopped working; the
        // others document just the missing or malformed header.
        answers.Error(401, row.session == SessionRule::kKnown ? kTokenStoppedWorking
                                                               : "The \"Authorization\" header is missing or is not "
                                                                 "\"Bearer <token>\"");
        answers.Header(401, "WWW-Authenticate",
                       "Bearer realm=\"AUTHORIZED\": on the JSON 401 of a token that does not work, not on a "
                       "route's own 401 text");
        if (!row.onRestoreWay) {
            answers.Text(503, std::string("\"") + kOnlyRestoreServedText +
                                  "\": the instrument stands stopped on a damaged settings file");
        }
    }
    // The cases run from the widest check to the narrowest and fall through: kAccessRights
    // documents all three refusals, kDeviceAndUserType the last two, kDeviceOn only the last.
    // Moving a case changes what the others document.
    switch (row.check) {
    case Check::kNone: break;
    case Check::kAccessRights:
        answers.Text(400, std::string("\"") + kNotLoggedInText + "\": " + kSessionNotLoggedIn);
        [[fallthrough]];
    case Check::kDeviceAndUserType:
        answers.Text(400, std::string("\"") + kNoAccessRightsText + "\": the session's user is not one of: " +
                              UserTypeNames(row.userTypes));
        [[fallthrough]];
    case Check::kDeviceOn: answers.Text(503, "\"ErrMsg:Device is off\": the instrument is switched off"); break;
    }
    // A parameter marked documentedOnly is listed in the operation but is no cause of a 400; one
    // parameter without that mark is enough to add it.
    bool checkedParams = false;
    for (const Param& param : row.params) {
        checkedParams = checkedParams || !param.documentedOnly;
    }
    if (checkedParams) {
        answers.Error(400, "A parameter is missing or not of its type: \"Missing QUERY parameter '<name>'\", "
                           "\"Invalid PATH parameter '<name>'. Expected type is '<type>'\" (PATH, QUERY, HEADER)");
    }
    switch (row.body.kind) {
    case BodyKind::kJson:
        answers.Error(400, "The body is the JSON value null: \"Missing valid body parameter '" + row.body.name + "'\"");
        answers.Error(500, "The body is not readable as its object (not a JSON object, an undeclared or "
                           "duplicate member, a member of another type or out of range): the message says why");
        break;
    case BodyKind::kUpload: answers.Error(500, "\"Cannot store the upload\": no room for the body"); break;
    case BodyKind::kText:
    case BodyKind::kNone: break;
    }
    // Stands outside the switch, so the limit is documented for every row, one without a body
    // included.
    answers.Error(413, "\"Request body too large\": the body is longer than " + std::to_string(row.body.limit) +
                           " bytes (a Content-Length over it is refused before the body is read)");
    if (row.crossSite == CrossSite::kRefuse) {
        answers.Error(403, "\"Cross-site request refused\": the request came from a page of another site "
                           "(\"Origin\", \"Referer\" or \"Sec-Fetch-Site\")");
    }
    // Joins the plain text causes that may already stand under 503; the response then lists both
    // text/plain and application/json.
    answers.Error(503, "\"Service Unavailable\": the instrument has no room for the call now (many callers at "
                       "once); the call did nothing: try again later. The same status may come without a body");
    if (row.work) {
        answers.Text(500, std::string("\"") + kRecordRefused +
                              "<cause>\": the audit trail refused the request's record (a full or failing medium); "
                              "nothing the request would start was started");
    }
    answers.Error(500, "An unexpected fault of the work: the message says what failed. The same status may come "
                       "without a body");
    // Asked first because Header would create the status, and every operation would then document
    // a 429. Nothing in this function adds one, so it must come from the row's own responses,
    // added before this call.
    if (answers.Has(429)) {
        answers.Header(429, "Retry-After",
                       "On a refused login step (wrong passwords, too many session opens): the seconds until the next "
                       "attempt is taken. A busy instrument's 429 comes without it: try again in a moment",
                       Typed("integer"));
    }
}

// Describes one row. The data objects its body and answers name are left in schemas; the operation
// itself holds references to them.
Json::Value Operation(const Endpoint& row, Schemas& schemas)
{
    Json::Value operation;
    // OpenAPI wants this to be unique in the document, so rows that share a name need an
    // operationId of their own.
    operation["operationId"] = row.doc.operationId.empty() ? row.name : row.doc.operationId;
    operation["summary"] = row.doc.summary.empty() ? row.name : row.doc.summary;
    if (!row.doc.description.empty()) {
        operation["description"] = row.doc.description;
    }
    for (const auto& tag : row.doc.tags) {
        operation["tags"].append(tag);
    }
    // The tail comes from the pattern of the path and not from row.params, so it gets its
    // parameter here, ahead of the declared ones.
    if (EndsInTail(row)) {
        Json::Value parameter;
        parameter["name"] = TailName(row);
        parameter["in"] = "path";
        parameter["required"] = true;
        parameter["schema"] = Typed("string");
        if (!row.doc.tailDescription.empty()) {
            parameter["description"] = row.doc.tailDescription;
        }
        operation["parameters"].append(std::move(parameter));
    }
    for (const Param& param : row.params) {
        Json::Value parameter;
        parameter["name"] = param.name;
        parameter["in"] = ParamPlace(param.kind);
        // OpenAPI demands that a path parameter be required, whatever the row says. Elsewhere a
        // default makes the parameter optional: a required query parameter with a default is
        // written with "required":false.
        parameter["required"] = param.kind == ParamKind::kPath || (param.required && !param.defaultValue);
        parameter["schema"] = ParamSchema(param.type);
        if (param.defaultValue) {
            parameter["schema"]["default"] = *param.defaultValue;
        }
        if (!param.description.empty()) {
            parameter["description"] = param.description;
        }
        operation["parameters"].append(std::move(parameter));
    }
    if (row.body.kind != BodyKind::kNone) {
        // What the row says it consumes wins; the kind of body fills in the media type only when
        // that is empty.
        std::string contentType = row.doc.consumes;
        Json::Value schema;
        switch (row.body.kind) {
        case BodyKind::kJson:
            schema = schemas.ForTypeName(row.body.typeName);
            if (contentType.empty()) {
                contentType = "application/json";
            }
            break;
        case BodyKind::kText:
            schema = schemas.ForTypeName(row.body.typeName);
            if (contentType.empty()) {
                contentType = "text/plain";
            }
            break;
        case BodyKind::kUpload:
        // kNone cannot get here, since the condition around the switch rules it out.
        case BodyKind::kNone:
            schema = Typed("string", "binary");
            if (contentType.empty()) {
                contentType = "application/octet-stream";
            }
            break;
        }
        Json::Value& body = operation["requestBody"];
        body["description"] = "request body";
        body["required"] = true;
        body["content"][contentType]["schema"] = std::move(schema);
    }
    Answers answers(schemas);
    for (const DocResponse& documented : row.doc.responses) {
        // An answer without a media type is taken as text/plain, so each documented response has a
        // body schema: a string when it names no type either.
        answers.Add(documented.status, documented.contentType.empty() ? "text/plain" : documented.contentType,
                    documented.typeName, documented.cause);
    }
    if (row.doc.responses.empty()) {
        // Without this, a row that documents no responses would list only its failures. The empty
        // media type leaves the 200 without content.
        answers.Add(200, "", "", "");
    }
    // Comes after the row's own answers, so that their causes are read first and their types are
    // the ones kept.
    AddServerAnswers(row, answers);
    operation["responses"] = answers.Write();
    // An open route says so: no security requirement at all.
    operation["security"] = Json::Value(Json::arrayValue);
    if (row.auth == Auth::kBearer) {
        Json::Value requirement;
        // The name must match the scheme that BuildOpenApiDocument puts under "securitySchemes".
        // The empty array is the list of scopes, which a bearer scheme does not have.
        requirement["token_auth"] = Json::Value(Json::arrayValue);
        operation["security"].append(std::move(requirement));
    }
    return operation;
}

}  // namespace

std::string DocumentPath(const Endpoint& row)
{
    std::string path(row.path);
    if (path.empty() || path.front() != '/') {
        path.insert(path.begin(), '/');
    }
    if (EndsInTail(row)) {
        // Replaces only the star; the slash before it stays.
        path.replace(path.size() - 1, 1, "{" + TailName(row) + "}");
    }
    return path;
}

std::string BuildOpenApiDocument(const EndpointList& table, std::string_view version)
{
    Json::Value document;
    document["openapi"] = "3.0.0";
    document["info"]["title"] = "Korvan API";
    document["info"]["description"] = "API Documentation with swagger";
    document["info"]["version"] = std::string(version);
    // The instrument that serves the document serves its operations too.
    document["servers"][0]["url"] = "/";
    document["servers"][0]["description"] = "This instrument";
    Json::Value& paths = document["paths"];
    // OpenAPI requires an object here, so a table without documented rows gives {} and not null.
    paths = Json::Value(Json::objectValue);
    // Shared by all rows, so that a data object several operations use is described once.
    Schemas schemas;
    for (const Endpoint& row : table) {
        if (!row.doc.documented) {
            continue;
        }
        // Rows with the same path and different methods meet in one path item. If both are the
        // same, the later row replaces the earlier one.
        paths[DocumentPath(row)][MethodKey(row.method)] = Operation(row, schemas);
    }
    Json::Value& components = document["components"];
    components["schemas"] = schemas.TakeAll();
    Json::Value& scheme = components["securitySchemes"]["token_auth"];
    scheme["type"] = "http";
    scheme["scheme"] = "bearer";
    scheme["description"] = std::string("The token of a login session (\"loginSessionId\" of the session's "
                                        "opening). ") + kTokenRule;

    Json::StreamWriterBuilder writer;
    // Empty indentation writes the document without line breaks, and emitUTF8 leaves characters
    // beyond ASCII as they are instead of escaping them.
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, document);
}

}  // namespace korvan::web
