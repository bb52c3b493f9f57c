#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

namespace kesto::mesh {

struct StoreElement;

// One element of a store answer. Every member may be absent from a peer's
// answer; the merge decides what an incomplete entry means.
struct StoreElementDto {
    std::optional<std::string> key;
    std::optional<std::string> value;
    // Age of the element's last change on the sender's clock, in whole seconds.
    std::optional<std::int64_t> secondsSinceLastModify;
};

// The whole store as one instrument hands it to another: {"entries": [...]}.
struct StoreElementsDto {
    // Absent when the answer had no "entries" array.
    std::optional<std::vector<StoreElementDto>> entries;
    // The sender's clock that its ages count back from (the answer's
    // X-Mesh-Time); without it the receiver's own clock stands in.
    std::optional<std::int64_t> senderTime;

    // Ages are taken against now; an element stamped later than now (a clock
    // that was ahead when it was written) is reported as changed just now, so
    // no age that leaves this instrument is negative.
    static StoreElementsDto FromStoreElements(const std::vector<StoreElement>& elements, std::int64_t now);
    // The time to count ages back from so that every element's age is exact
    // and none is negative: now, or the latest change when that is later.
    static std::int64_t ReferenceTime(const std::vector<StoreElement>& elements, std::int64_t now);

    Json::Value ToJson() const;
    // Reads a peer's answer. A root that is not an object, or an "entries" that
    // is present but not an array, is refused with the reason in error. Entries
    // that are not objects, and members of the wrong type, are kept as absent
    // members, so the merge refuses exactly those entries.
    static std::optional<StoreElementsDto> FromJson(const Json::Value& json, std::string* error = nullptr);
};

// The body of a store answer as this instrument sends it: compact, and text
// as it is stored (UTF-8), so the answer takes what Store::AnswerBytes counts.
std::string StoreAnswerText(const StoreElementsDto& elements);

// A peer's store answer as read: the elements, or why not. A store this
// instrument does not take (more than a site's store holds, or a key given
// twice, whose two values the hash and the merge might read apart) is
// refusedWhole; any other error is a failed answer.
struct StoreAnswer {
    std::optional<StoreElementsDto> elements;
    std::string error;
    bool refusedWhole = false;
};

// Reads the body of a store answer: JSON without comments or duplicate
// members, its values counted before it is parsed (parsed, a value takes many
// times its bytes), an "entries" array of at most Store::kMaxEntries, each key
// given once. Linear in the body's length.
StoreAnswer ReadStoreAnswer(std::string_view body);

struct HashDto {
    std::string hash;
    Json::Value ToJson() const;
};

struct NeighborInfoDto {
    std::string ip;
    std::string version;
};

struct NeighborListDto {
    std::vector<NeighborInfoDto> neighbors;
    Json::Value ToJson() const;
};

}  // namespace kesto::mesh
