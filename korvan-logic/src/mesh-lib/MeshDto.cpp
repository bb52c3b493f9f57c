#include "korvan-logic/mesh-lib/MeshDto.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <unordered_set>

#include <json/reader.h>
#include <json/writer.h>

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

// At most how many values a parser builds from text: the root, one for each
// array or object opened and one for each comma, outside strings. Linear, and
// nothing is built.
std::size_t CountJsonValues(std::string_view text)
{
    std::size_t values = 1;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == ',' || c == '{' || c == '[') {
            ++values;
        }
    }
    return values;
}

// An entry is four values (the object, its key, value and age); twice that
// leaves room for members a later version may add.
constexpr std::size_t kMaxAnswerValues = 8 * Store::kMaxEntries + 16;

}  // namespace

StoreAnswer ReadStoreAnswer(std::string_view body)
{
    StoreAnswer answer;
    const auto refuse = [&answer](std::string why) {
        answer.error = std::move(why);
        answer.refusedWhole = true;
        return std::move(answer);
    };
    if (const std::size_t values = CountJsonValues(body); values > kMaxAnswerValues) {
        return refuse("its answer holds " + std::to_string(values) + " JSON values, more than the " +
                      std::to_string(Store::kMaxEntries) + " entries a site's store may hold take");
    }
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 16;
    // A comment could hold a quote that the count above takes for a string's
    // start, and hide every value after it from the count.
    builder["allowComments"] = false;
    // An entry's members are read once each: of two "value"s the hash of
    // one instrument and the merge of another must not take different ones.
    builder["rejectDupKeys"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value json;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(body.data(), body.data() + body.size(), &json, &errors);
    } catch (const std::exception& error) {
        errors = error.what();
    }
    if (!parsed) {
        if (errors.find("Duplicate key") != std::string::npos) {
            return refuse("a member is given twice in one object: " + errors);
        }
        answer.error = "the answer is not JSON: " + errors;
        return answer;
    }
    auto elements = StoreElementsDto::FromJson(json, &answer.error);
    if (!elements) {
        return answer;
    }
    if (!elements->entries) {
        answer.error = "the answer has no \"entries\"";
        return answer;
    }
    if (elements->entries->size() > Store::kMaxEntries) {
        return refuse("its answer holds " + std::to_string(elements->entries->size()) + " entries, more than the " +
                      std::to_string(Store::kMaxEntries) + " a site's store may hold");
    }
    // A key given twice: the hash keeps its last value, the merge the newer
    // one, so an answer could hash as a member's store and merge as another.
    std::unordered_set<std::string_view> keys;
    keys.reserve(elements->entries->size());
    for (const StoreElementDto& entry : *elements->entries) {
        if (entry.key && !keys.insert(*entry.key).second) {
            return refuse("the key \"" + entry.key->substr(0, 80) + "\" is given twice");
        }
    }
    answer.elements = std::move(elements);
    return answer;
}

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

std::string StoreAnswerText(const StoreElementsDto& elements)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, elements.ToJson());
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
