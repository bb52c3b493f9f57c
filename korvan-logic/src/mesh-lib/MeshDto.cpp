#include "korvan-logic/mesh-lib/MeshDto.h"

#include <algorithm>

#include "korvan-logic/mesh-lib/Store.h"

namespace kesto::mesh {
namespace {

std::optional<std::string> TextMember(const Json::Value& object, const char* name)
{
    const Json::Value& member = object[name];
    if (!member.isString()) {
        return std::nullopt;
    }
    return member.asString();
}

}  // namespace

StoreElementsDto StoreElementsDto::FromStoreElements(const std::vector<StoreElement>& elements, std::int64_t now)
{
    StoreElementsDto dto;
    dto.entries.emplace();
    dto.entries->reserve(elements.size());
    for (const StoreElement& element : elements) {
        const std::int64_t age = element.modificationTime >= now ? 0 : now - element.modificationTime;
        dto.entries->push_back({element.key, element.value, age});
    }
    return dto;
}

std::int64_t StoreElementsDto::ReferenceTime(const std::vector<StoreElement>& elements, std::int64_t now)
{
    std::int64_t reference = now;
    for (const StoreElement& element : elements) {
        reference = std::max(reference, element.modificationTime);
    }
    return reference;
}

Json::Value StoreElementsDto::ToJson() const
{
    Json::Value json(Json::objectValue);
    if (!entries) {
        json["entries"] = Json::nullValue;
        return json;
    }
    Json::Value& list = json["entries"] = Json::Value(Json::arrayValue);
    for (const StoreElementDto& entry : *entries) {
        Json::Value item(Json::objectValue);
        item["key"] = entry.key ? Json::Value(*entry.key) : Json::Value();
        item["value"] = entry.value ? Json::Value(*entry.value) : Json::Value();
        item["seconds_since_last_modify"] =
            entry.secondsSinceLastModify ? Json::Value(Json::Int64{*entry.secondsSinceLastModify}) : Json::Value();
        list.append(std::move(item));
    }
    return json;
}

std::optional<StoreElementsDto> StoreElementsDto::FromJson(const Json::Value& json, std::string* error)
{
    const auto fail = [error](const char* reason) {
        if (error != nullptr) {
            *error = reason;
        }
        return std::nullopt;
    };
    if (!json.isObject()) {
        return fail("the answer is not a JSON object");
    }
    const Json::Value& list = json["entries"];
    StoreElementsDto dto;
    if (list.isNull()) {
        return dto;
    }
    if (!list.isArray()) {
        return fail("\"entries\" is not an array");
    }
    dto.entries.emplace();
    dto.entries->reserve(list.size());
    for (const Json::Value& item : list) {
        StoreElementDto entry;
        if (item.isObject()) {
            entry.key = TextMember(item, "key");
            entry.value = TextMember(item, "value");
            const Json::Value& age = item["seconds_since_last_modify"];
            if (age.isInt64()) {
                entry.secondsSinceLastModify = age.asInt64();
            }
        }
        dto.entries->push_back(std::move(entry));
    }
    return dto;
}

Json::Value HashDto::ToJson() const
{
    Json::Value json(Json::objectValue);
    json["hash"] = hash;
    return json;
}

Json::Value NeighborListDto::ToJson() const
{
    Json::Value json(Json::objectValue);
    Json::Value& list = json["neighbors"] = Json::Value(Json::arrayValue);
    for (const NeighborInfoDto& neighbor : neighbors) {
        Json::Value item(Json::objectValue);
        item["ip"] = neighbor.ip;
        item["version"] = neighbor.version;
        list.append(std::move(item));
    }
    return json;
}

}  // namespace kesto::mesh
