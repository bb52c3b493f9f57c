// A peer's store answer: any bytes are either refused with a reason or read
// into entries of distinct keys, at most a site's store of them, that hash and
// merge alike: merged into an empty store, the store's hash is the answer's.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "korvan-logic/mesh-lib/MeshDto.h"
#include "korvan-logic/mesh-lib/Store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const kesto::mesh::StoreAnswer answer = kesto::mesh::ReadStoreAnswer(body);
    if (!answer.elements) {
        if (answer.error.empty()) {
            __builtin_trap();
        }
        return 0;
    }
    if (!answer.elements->entries || answer.elements->entries->size() > kesto::mesh::Store::kMaxEntries) {
        __builtin_trap();
    }
    std::set<std::string> keys;
    for (const auto& entry : *answer.elements->entries) {
        if (entry.key && !keys.insert(*entry.key).second) {
            __builtin_trap();
        }
    }
    kesto::mesh::Store store([] { return std::int64_t{1'700'000'000}; });
    const kesto::mesh::MergeResult merged = store.Merge(*answer.elements);
    if (!merged.tooLarge && store.GetHash() != kesto::mesh::Store::HashOf(*answer.elements)) {
        __builtin_trap();
    }
    return 0;
}
