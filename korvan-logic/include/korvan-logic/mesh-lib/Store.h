#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvan-logic/mesh-lib/ReadWriteLock.h"

namespace kesto::mesh {

struct StoreElementsDto;

// What one key holds: the value (any bytes) and the time of its last change in
// whole seconds since the Unix epoch.
struct StoreValue {
    std::string value;
    std::int64_t modificationTime = 0;
    bool operator==(const StoreValue&) const = default;
};

struct StoreElement {
    std::string key;
    std::string value;
    std::int64_t modificationTime = 0;
    bool operator==(const StoreElement&) const = default;
};

// What a store, ours or a peer's seen on the network, tells about itself.
class IStoreMetadata {
public:
    virtual ~IStoreMetadata() = default;
    virtual std::string GetHash() const = 0;
    virtual std::string GetName() const = 0;
};

// What one merge did with the peer's entries.
struct MergeResult {
    int taken = 0;    // inserted or replaced a stored value
    int kept = 0;     // the stored value stayed (equal, newer, or winning a tie)
    int refused = 0;  // no key, no age or a negative age
};

// The key/value store that the instruments of a site keep in step. Lives in
// memory only. Every operation may be called from any thread.
class Store : public IStoreMetadata {
public:
    // Seconds since the Unix epoch; the real-time clock unless a test gives one.
    using Clock = std::function<std::int64_t()>;

    explicit Store(Clock clock = {});

    // Inserts or overwrites without comparing times: the caller decides what
    // time a change carries. A time more than a few minutes later than now is
    // stored as now, so a clock that ran ahead cannot make a change win
    // against every later one; a time before the epoch is stored as the epoch.
    void Set(const std::string& key, const std::string& value, std::int64_t modificationTime);
    void Set(const std::string& key, const std::string& value);
    // An absent key gives the empty value with time 0.
    StoreValue Get(const std::string& key) const;
    std::size_t Count() const;
    // Copies of all elements in ascending key order (bytes compared unsigned).
    std::vector<StoreElement> GetAllElements() const;
    // Merges a peer's elements: the more recent change of each key wins, and
    // of two changes stamped with the same second the byte-wise larger value
    // wins, so every instrument settles on the same value whatever the order
    // in which changes reach it. Ages count back from the peer's clock when
    // the answer gives it (so times travel unchanged), else from ours. Never
    // removes a key.
    MergeResult Merge(const StoreElementsDto& peer);
    void Clear();

    // Digest of all keys and values in key order (not the times), as 32
    // lower-case hex digits. Each key and value goes in with its length first,
    // so no choice of separators in keys or values makes two different stores
    // hash alike; the digest is a 128-bit BLAKE2b, which cannot be steered into
    // a collision the way MD5 can.
    std::string GetHash() const override;
    std::string GetName() const override { return name_; }

private:
    using ElementMap = std::map<std::string, StoreValue>;

    std::int64_t Now() const;

    std::shared_ptr<ElementMap> elements_;
    const std::string name_;
    Clock clock_;
    mutable ReadWriteLock lock_;
};

}  // namespace kesto::mesh
