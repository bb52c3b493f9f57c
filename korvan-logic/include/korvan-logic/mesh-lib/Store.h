#pragma once

#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <tuple>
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
    bool cleared = false;  // the store was cleared since the fetch began: nothing taken
    // Taken, the store would have passed its bound of bytes
    // (Store::kMaxAnswerBytes), or an entry holds more than one may
    // (Store::kMaxEntryBytes): nothing was taken.
    bool tooLarge = false;
    // Taken whole, the store would have passed Store::kMaxEntries: every
    // key both stores hold was taken, and of the keys only one of them
    // holds, the newest that do not fit (Store::SetEntryOrder) were left
    // out: those only the peer holds (not taken) and those only ours held
    // (dropped from our store for older ones of the peer's).
    std::vector<std::string> leftOut{};
    std::vector<std::string> givenUp{};
    // The key of the entry that holds more than one may, if one does.
    std::optional<std::string> oversized{};
};

// Merges two different values of one key into the value both instruments
// keep: nothing when theirs is unreadable (ours stays). Must give the same
// value whichever side is ours, so every instrument settles on one value.
using ValueMerge =
    std::function<std::optional<std::string>(const std::string& key, const std::string& ours, const std::string& theirs)>;

// The key/value store that the instruments of a site keep in step. Lives in
// memory only. Every operation may be called from any thread.
class Store : public IStoreMetadata {
public:
    // Seconds since the Unix epoch; the real-time clock unless a test gives one.
    using Clock = std::function<std::int64_t()>;

    // What a site's store may hold. Every instrument takes a peer's store
    // whole into memory, a restarted one the whole site's at once, so the
    // store never grows past what each of them takes. A user's record
    // answers in about 0.8 KB; a site's users and its fields fit many times
    // over: ten thousand entries, and the answer of them (AnswerBytes) 12 MiB.
    static constexpr std::size_t kMaxEntries = 10000;
    static constexpr std::size_t kMaxAnswerBytes = 12 * 1024 * 1024;
    // The least rate the store's answer to a member is held to, once it has
    // had the server's grace period: the share of each of a dozen fetches
    // that cross the slowest link a site serves (100 kbit/s) at once. A
    // member's answer is so bounded by its size, whatever link it is on: a
    // store of 1,000 users (738 kB) within 12 minutes, one at the bound
    // within 3.4 hours.
    static constexpr std::size_t kLeastAnswerBytesPerSecond = 1024;
    // What one entry (key and value) may hold. A user's record is read whole
    // into the user list, whose every later change handles it again: a
    // record of many thousand properties would take hundreds of MiB on every
    // instrument and slow every change, though the store stays within its
    // bound. Far above any record the instrument's own routes make.
    static constexpr std::size_t kMaxEntryBytes = 64 * 1024;
    static bool EntryFits(const std::string& key, const std::string& value)
    {
        return key.size() + value.size() <= kMaxEntryBytes;
    }
    // What one entry may count against the answer's bound (EntryAnswerBytes,
    // or its EntryRoom) as this instrument's own routes let it grow, its text
    // counted as stored (UTF-8): names in any script with the properties a
    // lab keeps fit. So many entries of the largest a user administrator can
    // make leave room to spare under the answer's bound, and only the count
    // of entries is ever reached by the site's own use, by a new user, which
    // the route refuses.
    static constexpr std::size_t kMaxRecordBytes = 1152;
    static_assert(kMaxEntries * kMaxRecordBytes + (1U << 20U) <= kMaxAnswerBytes);
    // The entries a route leaves free for those other members may be adding
    // at the same moment, not yet here: a route refuses a new entry from
    // kMaxEntries - kInFlightEntries on, while the store, and a peer's store
    // merged, takes up to kMaxEntries. Two members adding at once at the
    // route's bound never make stores that refuse each other.
    static constexpr std::size_t kInFlightEntries = 64;
    // A record the routes let grow is far inside what a peer may send.
    static_assert(kMaxRecordBytes < kMaxEntryBytes);
    // The bytes an entry adds to the store's answer at most: its key and
    // value as JSON text, escapes counted at their longest, and the members
    // around them.
    static std::size_t EntryAnswerBytes(const std::string& key, const std::string& value);
    // The room an entry keeps in the store's bound, when more than its
    // bytes: what it may grow to by changes that are always taken (of a
    // user's record, its status, dates and password), so that such a change
    // never meets the bound. 0 where the entry keeps no more than its bytes.
    using EntryRoom = std::function<std::size_t(const std::string& key, const std::string& value)>;
    // When an entry first came to be (seconds since the epoch), read from
    // its value: of the entries a merge past kMaxEntries cannot take all,
    // the older go first, of two alike the smaller key. Read from what each
    // instrument holds alike, so that every member keeps the same entries.
    using EntryOrder = std::function<std::int64_t(const std::string& key, const std::string& value)>;

    explicit Store(Clock clock = {});

    // Inserts or overwrites without comparing times: the caller decides what
    // time a change carries. A key with a value merge of its own is merged
    // with what it holds instead, so a local write cannot undo a peer's change
    // merged meanwhile. A time more than a few minutes later than now is
    // stored as now, so a clock that ran ahead cannot make a change win
    // against every later one; a time before the epoch is stored as the epoch.
    // False, with the store as it was, when the change would take the store
    // past its bound.
    bool Set(const std::string& key, const std::string& value, std::int64_t modificationTime);
    bool Set(const std::string& key, const std::string& value);
    // Whether Set(key, value, modificationTime) would keep the store within
    // its bound, with room left for kInFlightEntries more entries when key
    // is new, or its entry would count more than before; the store is left
    // as it is.
    bool CanTake(const std::string& key, const std::string& value, std::int64_t modificationTime);
    // An absent key gives the empty value with time 0.
    StoreValue Get(const std::string& key) const;
    std::size_t Count() const;
    // The bytes of the store as a peer receives it, at most (the sum of
    // EntryAnswerBytes and the answer's frame).
    std::size_t AnswerBytes() const;
    // Copies of all elements in ascending key order (bytes compared unsigned).
    std::vector<StoreElement> GetAllElements() const;
    // Merges a peer's elements: the more recent change of each key wins, and
    // of two changes stamped with the same second the byte-wise larger value
    // wins, so every instrument settles on the same value whatever the order
    // in which changes reach it. Ages count back from the peer's clock when
    // the answer gives it (so times travel unchanged), else from ours.
    // Removes a key only when the two stores together hold more than
    // kMaxEntries: the store then keeps every key both hold, and of the keys
    // one of them holds alone the oldest that fit (EntryOrder, then the
    // key), whichever side holds them, so that two members merging each
    // other's stores end with one store (MergeResult::leftOut, givenUp).
    // A key with a value merge of its own takes the merged value rather than
    // the later whole one, with the later of the two times.
    MergeResult Merge(const StoreElementsDto& peer);
    // As above, unless the store was cleared since generation was read: a
    // fetch begun for a site the instrument has left merges nothing.
    MergeResult Merge(const StoreElementsDto& peer, std::uint64_t generation);
    // The hash a store holding just the peer's entries would have: of the
    // entries Merge reads (a key, and an age not negative), so that an answer
    // hashing as a store is that store to the merge. A key given twice keeps
    // its last value here; a peer's answer with one is refused before.
    static std::string HashOf(const StoreElementsDto& peer);
    // Drops every element and every hash the store had (the instrument left
    // its site); merges of fetches begun before are refused.
    void Clear();
    // Counts the clears; read before a fetch and handed to Merge.
    std::uint64_t Generation() const;

    // Keys starting with prefix merge their values with merge (set before
    // the mesh starts).
    void SetValueMerge(const std::string& prefix, ValueMerge merge);
    // Keys starting with prefix count against the bound at least their
    // room (set before the mesh starts).
    void SetEntryRoom(const std::string& prefix, EntryRoom room);
    // Keys starting with prefix are ordered by order when a merge cannot
    // take them all (set before the mesh starts); other keys count as made
    // at the epoch.
    void SetEntryOrder(const std::string& prefix, EntryOrder order);

    // True when hash is one our store had lately: a peer holding such a store
    // has nothing we lack (merges only ever add to a store), so fetching it
    // would move bytes for nothing.
    bool HadHash(const std::string& hash) const;

    // Digest of all keys and values in key order (not the times), as 32
    // lower-case hex digits. Each key and value goes in with its length first,
    // so no choice of separators in keys or values makes two different stores
    // hash alike; the digest is a 128-bit BLAKE2b, which cannot be steered into
    // a collision the way MD5 can.
    std::string GetHash() const override;
    std::string GetName() const override { return name_; }

private:
    // A stored value with what is read from it: what it counts against the
    // bound, and its rank among the entries a merge past kMaxEntries cannot
    // take all, once a merge needed it.
    struct Held {
        StoreValue stored;
        std::size_t counted = 0;
        std::optional<std::int64_t> rank;
    };
    using ElementMap = std::map<std::string, Held>;
    // What a merge reads from the values it may need (each a parse of a
    // user's record) before it takes the exclusive lock, so that readers and
    // writers on other threads (the main loop's) wait only for the merge's
    // bookkeeping: per peer entry (by its place in the answer) what its value
    // counts and its rank, and the ranks of values of ours.
    struct Reading {
        std::size_t counted = 0;
        std::optional<std::int64_t> rank;
    };
    struct MergeReadings {
        std::vector<std::optional<Reading>> theirs;
        std::vector<std::tuple<std::string, std::string, std::int64_t>> ours;  // key, value, rank
    };
    MergeReadings ReadAhead(const StoreElementsDto& peer) const;

    std::int64_t Now() const;
    // Drops the kept hash; exclusive lock held.
    void Invalidate();
    // The merge for key, when it has one; lock held.
    const ValueMerge* MergeFor(const std::string& key) const;
    // What PutLocked replaced, so a merge past the bound can be undone.
    using Undo = std::vector<std::pair<std::string, std::optional<Held>>>;
    // Puts value under key by the merge rules; lock held. True when the stored
    // value changed; the value it replaced goes to undo when given. read, when
    // given, is what value reads as.
    bool PutLocked(const std::string& key, const std::string& value, std::int64_t time, bool byTime,
                   Undo* undo = nullptr, const Reading* read = nullptr);
    void UndoLocked(Undo& undo);
    bool WithinBoundLocked() const;
    // Leaves out of a merge past kMaxEntries the newest keys only one side
    // held (inserted: those the merge inserted); lock held.
    void LeaveOutNewestLocked(const std::vector<std::string>& inserted, const std::vector<std::string>& peerKeys,
                              Undo& undo, MergeResult& result);
    // What an entry counts against the bound; lock held.
    std::size_t CountedBytes(const std::string& key, const std::string& value) const;
    // The rank of a held entry, read once and kept with it; lock held.
    std::int64_t RankLocked(const std::string& key, Held& held) const;

    std::shared_ptr<ElementMap> elements_;
    const std::string name_;
    Clock clock_;
    std::string mergePrefix_;
    ValueMerge merge_;
    std::string roomPrefix_;
    EntryRoom room_;
    std::string orderPrefix_;
    EntryOrder order_;
    // The hash of the elements as they are, computed once per change rather
    // than once per datagram, and the last few hashes the store had.
    mutable std::mutex hashMutex_;
    mutable std::optional<std::string> hash_;
    mutable std::deque<std::string> recentHashes_;
    mutable ReadWriteLock lock_;
    std::uint64_t generation_ = 0;  // under lock_
    std::size_t answerBytes_ = 0;   // under lock_: the sum of CountedBytes
};

}  // namespace kesto::mesh
