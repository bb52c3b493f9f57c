#include "korvan-logic/web/OpenApi.h"

#include <cstdint>
#include <map>
#include <set>

#include <json/json.h>

#include "kesto-utils/Log.h"
#include "korvan-logic/web/Dtos.h"

namespace korvan::web {

namespace {

const char* DocumentedReason(int status)
{
    const char* phrase = ReasonPhrase(status);
    return phrase ? phrase : "Unknown";
}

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
    return "get";
}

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
        if (typeName.empty() || typeName == "String") {
            return Typed("string");
        }
        if (typeName == "binary") {
            return Typed("string", "binary");
        }
        // "X[]": a JSON array of X.
        if (typeName.size() > 2 && typeName.compare(typeName.size() - 2, 2, "[]") == 0) {
            Json::Value array;
            array["type"] = "array";
            array["items"] = ForTypeName(typeName.substr(0, typeName.size() - 2));
            return array;
        }
        const dto::Schema* schema = FindDataObject(typeName);
        if (schema == nullptr) {
            LOG(ERROR) << "API document: no data object named " << typeName;
            return Typed("object");
        }
        return Object(*schema);
    }

    Json::Value Object(const dto::Schema& schema)
    {
        if (seen_.insert(schema.name).second) {
            Json::Value object;
            object["type"] = "object";
            Json::Value& properties = object["properties"];
            properties = Json::Value(Json::objectValue);
            for (const dto::Field& field : schema.fields) {
                Json::Value property = ForType(*field.type);
                if (!field.description.empty()) {
                    property["description"] = std::string(field.description);
                }
                properties[std::string(field.name)] = std::move(property);
            }
            all_[std::string(schema.name)] = std::move(object);
        }
        return Reference(schema.name);
    }

    Json::Value ForType(const dto::TypeInfo& type)
    {
        Json::Value schema;
        switch (type.kind) {
        case dto::Kind::String: schema = Typed("string"); break;
        case dto::Kind::Boolean: schema = Typed("boolean"); break;
        case dto::Kind::Int32: schema = Integer("int32", INT32_MIN, INT32_MAX); break;
        case dto::Kind::UInt8: schema = Integer("int32", 0, UINT8_MAX); break;
        case dto::Kind::UInt32: schema = Integer("int64", 0, UINT32_MAX); break;
        case dto::Kind::Int64: schema = Typed("integer", "int64"); break;
        case dto::Kind::Float32: schema = Typed("number", "float"); break;
        case dto::Kind::Float64: schema = Typed("number", "double"); break;
        case dto::Kind::Object:
            // A reference stands alone: siblings of "$ref" would be ignored.
            return Object(type.schema());
        case dto::Kind::List:
            schema = Typed("array");
            schema["items"] = ForType(*type.element);
            break;
        case dto::Kind::PairList:
            schema = Typed("object");
            schema["additionalProperties"] = Typed("string");
            break;
        }
        // Every field may be null, and the writer writes it so.
        schema["nullable"] = true;
        return schema;
    }

    Json::Value TakeAll() { return std::move(all_); }

private:
    std::set<std::string_view> seen_;
    Json::Value all_{Json::objectValue};
};

Json::Value ParamSchema(ParamType type)
{
    switch (type) {
    case ParamType::kString: return Typed("string");
    case ParamType::kUInt64: {
        Json::Value schema = Typed("integer", "int64");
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

Json::Value Operation(const Endpoint& row, Schemas& schemas)
{
    Json::Value operation;
    operation["operationId"] = row.doc.operationId.empty() ? row.name : row.doc.operationId;
    if (!row.doc.summary.empty()) {
        operation["summary"] = row.doc.summary;
    }
    if (!row.doc.description.empty()) {
        operation["description"] = row.doc.description;
    }
    for (const auto& tag : row.doc.tags) {
        operation["tags"].append(tag);
    }
    for (const Param& param : row.params) {
        Json::Value parameter;
        parameter["name"] = param.name;
        parameter["in"] = ParamPlace(param.kind);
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
    if (row.auth == Auth::kBearer) {
        // Listed beside the security requirement for clients that read the
        // parameters alone; OpenAPI tools take the requirement.
        Json::Value parameter;
        parameter["name"] = "Authorization";
        parameter["in"] = "header";
        parameter["required"] = true;
        parameter["description"] = "Bearer";
        parameter["schema"] = Typed("string");
        operation["parameters"].append(std::move(parameter));
    }
    if (row.body.kind != BodyKind::kNone) {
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
            schema = row.body.typeName == "binary" ? Typed("string", "binary") : Typed("string");
            if (contentType.empty()) {
                contentType = "text/plain";
            }
            break;
        case BodyKind::kUpload:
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
    Json::Value& responses = operation["responses"];
    responses = Json::Value(Json::objectValue);
    for (const DocResponse& documented : row.doc.responses) {
        // One answer per status; a later one for the same status replaces the earlier.
        Json::Value response;
        response["description"] =
            documented.description.empty() ? DocumentedReason(documented.status) : documented.description;
        const std::string contentType = documented.contentType.empty() ? "text/plain" : documented.contentType;
        response["content"][contentType]["schema"] = schemas.ForTypeName(documented.typeName);
        responses[std::to_string(documented.status)] = std::move(response);
    }
    if (row.doc.responses.empty()) {
        responses["200"]["description"] = DocumentedReason(200);
    }
    if (row.auth == Auth::kBearer) {
        Json::Value requirement;
        requirement["token_auth"] = Json::Value(Json::arrayValue);
        operation["security"].append(std::move(requirement));
    }
    return operation;
}

}  // namespace

std::string DocumentPath(std::string_view declaredPath)
{
    std::string path(declaredPath);
    if (path.empty() || path.front() != '/') {
        path.insert(path.begin(), '/');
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
    Json::Value& paths = document["paths"];
    paths = Json::Value(Json::objectValue);
    Schemas schemas;
    for (const Endpoint& row : table) {
        if (!row.doc.documented) {
            continue;
        }
        paths[DocumentPath(row.path)][MethodKey(row.method)] = Operation(row, schemas);
    }
    Json::Value& components = document["components"];
    components["schemas"] = schemas.TakeAll();
    Json::Value& scheme = components["securitySchemes"]["token_auth"];
    scheme["type"] = "http";
    scheme["scheme"] = "bearer";
    scheme["description"] = "The token of a login session";

    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, document);
}

}  // namespace korvan::web
