#include "korvan-logic/mesh-lib/Store.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <tuple>

#include "korvan-logic/mesh-lib/MeshDto.h"

namespace kesto::mesh {
namespace {

constexpr std::size_t kDigestBytes = 16;
// How many of its past hashes the store remembers.
constexpr std::size_t kRecentHashes = 64;

// Change times may lie this far ahead of our clock: the clocks of a site's
// instruments differ a little, and a time taken as it is keeps every
// instrument's choice between two changes the same. A time further ahead (a
// clock that ran away) becomes now, so it cannot win against every later change.
constexpr std::int64_t kClockTolerance = 300;

std::int64_t CapTime(std::int64_t time, std::int64_t now)
{
    if (time < 0) {
        return 0;
    }
    return time > now + kClockTolerance ? std::max<std::int64_t>(now, 0) : time;
}

void FeedWithLength(crypto_generichash_state& state, const std::string& text)
{
    // Eight bytes of length, most significant first, then the bytes themselves.
    std::array<unsigned char, 8> length{};
    std::uint64_t size = text.size();
    for (int i = 7; i >= 0; --i) {
        length[static_cast<std::size_t>(i)] = static_cast<unsigned char>(size & 0xffU);
        size >>= 8U;
    }
    crypto_generichash_update(&state, length.data(), length.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The hex digest of elements in key order: each key and value with its length.
template <typename Elements, typename ValueOf>
std::string HexDigest(const Elements& elements, ValueOf valueOf)
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, kDigestBytes);
    for (const auto& [key, stored] : elements) {
        FeedWithLength(state, key);
        FeedWithLength(state, valueOf(stored));
    }
    std::array<unsigned char, kDigestBytes> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * kDigestBytes);
    for (const unsigned char byte : digest) {
        text.push_back(kHex[byte >> 4U]);
        text.push_back(kHex[byte & 0x0fU]);
    }
    return text;
}

// The change time of an entry that is age seconds old now. Ages beyond the
// epoch land on the epoch rather than wrapping around.
std::int64_t TimeOfAge(std::int64_t now, std::int64_t age)
{
    if (now < 0 || age > now) {
        return 0;
    }
    return now - age;
}

// The JSON text of a string as the store's answer carries it (text as it is
// stored, UTF-8): a quote or a backslash takes two bytes, a control byte six
// (\u00XX), every other byte one, and the quotes.
std::size_t JsonTextBytes(const std::string& text)
{
    std::size_t bytes = 2;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        bytes += byte == '"' || byte == '\\' ? 2 : byte < 0x20 ? 6 : 1;
    }
    return bytes;
}

// Whether Merge reads an entry of a peer's answer (HashOf reads the same).
bool Readable(const StoreElementDto& entry)
{
    return entry.key && entry.secondsSinceLastModify && *entry.secondsSinceLastModify >= 0;
}

bool HasPrefix(const std::string& key, const std::string& prefix)
{
    return key.compare(0, prefix.size(), prefix) == 0;
}

// {"entries":[ and ]} around the entries.
constexpr std::size_t kAnswerFrame = 16;
// {"key":,"seconds_since_last_modify":,"value":} and a comma (66 bytes with
// the age's 19 digits at most).
constexpr std::size_t kEntryFrame = 72;

}  // namespace

std::size_t Store::EntryAnswerBytes(const std::string& key, const std::string& value)
{
    return JsonTextBytes(key) + JsonTextBytes(value) + kEntryFrame;
}

namespace {

std::size_t Counted(const Store::EntryRoom& room, const std::string& prefix, const std::string& key,
                    const std::string& value)
{
    const std::size_t bytes = Store::EntryAnswerBytes(key, value);
    return room && HasPrefix(key, prefix) ? std::max(bytes, room(key, value)) : bytes;
}

std::int64_t Rank(const Store::EntryOrder& order, const std::string& prefix, const std::string& key,
                  const std::string& value)
{
    return order && HasPrefix(key, prefix) ? order(key, value) : 0;
}

// Keys in key order, to walk beside the store's (a peer's answer comes so).
using KeyViews = std::vector<std::string_view>;
KeyViews SortedKeys(KeyViews keys)
{
    if (!std::is_sorted(keys.begin(), keys.end())) {
        std::sort(keys.begin(), keys.end());
    }
    return keys;
}

// Whether keys hold key, next walking forward through them as the keys
// asked about come in key order.
bool Holds(const KeyViews& keys, KeyViews::const_iterator& next, std::string_view key)
{
    while (next != keys.end() && *next < key) {
        ++next;
    }
    return next != keys.end() && *next == key;
}

}  // namespace

Store::Store(Clock clock) : elements_(std::make_shared<ElementMap>()), clock_(std::move(clock))
{
    if (sodium_init() < 0) {
        // Only the optimised code paths are lost; hashing still works.
        return;
    }
}

std::int64_t Store::Now() const
{
    return clock_ ? clock_() : static_cast<std::int64_t>(std::time(nullptr));
}

void Store::SetValueMerge(const std::string& prefix, ValueMerge merge)
{
    const std::unique_lock lock(lock_);
    mergePrefix_ = prefix;
    merge_ = std::move(merge);
}

void Store::SetEntryRoom(const std::string& prefix, EntryRoom room)
{
    const std::unique_lock lock(lock_);
    roomPrefix_ = prefix;
    room_ = std::move(room);
    answerBytes_ = 0;
    for (auto& [key, held] : *elements_) {
        held.counted = CountedBytes(key, held.stored.value);
        answerBytes_ += held.counted;
    }
}

std::size_t Store::CountedBytes(const std::string& key, const std::string& value) const
{
    return Counted(room_, roomPrefix_, key, value);
}

void Store::SetEntryOrder(const std::string& prefix, EntryOrder order)
{
    const std::unique_lock lock(lock_);
    orderPrefix_ = prefix;
    order_ = std::move(order);
    for (auto& [key, held] : *elements_) {
        held.rank.reset();
    }
}

std::int64_t Store::RankLocked(const std::string& key, Held& held) const
{
    if (!held.rank) {
        held.rank = Rank(order_, orderPrefix_, key, held.stored.value);
    }
    return *held.rank;
}

const ValueMerge* Store::MergeFor(const std::string& key) const
{
    return merge_ && key.compare(0, mergePrefix_.size(), mergePrefix_) == 0 ? &merge_ : nullptr;
}

void Store::Invalidate()
{
    const std::lock_guard hashLock(hashMutex_);
    hash_.reset();
}

bool Store::PutLocked(const std::string& key, const std::string& value, std::int64_t time, bool byTime, Undo* undo,
                      const Reading* read)
{
    const auto readAs = [&](StoreValue stored) {
        if (read) {
            return Held{std::move(stored), read->counted, read->rank};
        }
        const std::size_t counted = CountedBytes(key, stored.value);
        return Held{std::move(stored), counted, std::nullopt};
    };
    auto found = elements_->lower_bound(key);
    if (found == elements_->end() || found->first != key) {
        found = elements_->emplace_hint(found, key, readAs(StoreValue{value, time}));
        answerBytes_ += found->second.counted;
        if (undo) {
            undo->emplace_back(key, std::nullopt);
        }
        Invalidate();
        return true;
    }
    Held& ours = found->second;
    if (ours.stored.value == value) {
        return false;
    }
    Held next;
    if (const ValueMerge* merge = MergeFor(key)) {
        std::optional<std::string> merged = (*merge)(key, ours.stored.value, value);
        if (!merged || *merged == ours.stored.value) {
            return false;
        }
        const std::int64_t later = std::max(ours.stored.modificationTime, time);
        next = *merged == value ? readAs(StoreValue{value, later})
                                : Held{StoreValue{*merged, later}, CountedBytes(key, *merged), std::nullopt};
    } else {
        const std::int64_t theirs = ours.stored.modificationTime;
        const bool newer = theirs < time || (theirs == time && value > ours.stored.value);
        if (byTime && !newer) {
            return false;
        }
        next = readAs(StoreValue{value, time});
    }
    answerBytes_ = answerBytes_ - ours.counted + next.counted;
    if (undo) {
        undo->emplace_back(key, std::move(ours));
    }
    ours = std::move(next);
    Invalidate();
    return true;
}

void Store::UndoLocked(Undo& undo)
{
    // Latest first, so a key changed twice gets its first value back.
    // A step may put back a key a merge left out again.
    for (auto step = undo.rbegin(); step != undo.rend(); ++step) {
        const auto found = elements_->find(step->first);
        if (found != elements_->end()) {
            answerBytes_ -= found->second.counted;
        }
        if (step->second) {
            answerBytes_ += step->second->counted;
            elements_->insert_or_assign(step->first, std::move(*step->second));
        } else if (found != elements_->end()) {
            elements_->erase(found);
        }
    }
    undo.clear();
    Invalidate();
}

bool Store::WithinBoundLocked() const
{
    return elements_->size() <= kMaxEntries && answerBytes_ + kAnswerFrame <= kMaxAnswerBytes;
}

bool Store::Set(const std::string& key, const std::string& value, std::int64_t modificationTime)
{
    if (!EntryFits(key, value)) {
        return false;
    }
    const std::int64_t now = Now();
    const std::unique_lock lock(lock_);
    Undo undo;
    PutLocked(key, value, CapTime(modificationTime, now), false, &undo);
    if (!WithinBoundLocked()) {
        UndoLocked(undo);
        return false;
    }
    return true;
}

bool Store::CanTake(const std::string& key, const std::string& value, std::int64_t modificationTime)
{
    const std::int64_t now = Now();
    const std::unique_lock lock(lock_);
    const auto found = elements_->find(key);
    const bool isNew = found == elements_->end();
    const std::size_t bytesBefore = answerBytes_;
    Undo undo;
    PutLocked(key, value, CapTime(modificationTime, now), false, &undo);
    bool within = WithinBoundLocked();
    // A new entry, or one that counts more than before, leaves room for what
    // other members may be adding meanwhile: their adds and ours, merged,
    // stay within what every member takes.
    if (within && isNew) {
        within = elements_->size() + kInFlightEntries <= kMaxEntries;
    }
    if (within && answerBytes_ > bytesBefore) {
        within = answerBytes_ + kAnswerFrame + kInFlightEntries * kMaxRecordBytes <= kMaxAnswerBytes;
    }
    if (!undo.empty()) {
        UndoLocked(undo);
    }
    return within;
}

bool Store::Set(const std::string& key, const std::string& value)
{
    return Set(key, value, Now());
}

StoreValue Store::Get(const std::string& key) const
{
    const std::shared_lock lock(lock_);
    const auto found = elements_->find(key);
    return found == elements_->end() ? StoreValue{} : found->second.stored;
}

std::size_t Store::Count() const
{
    const std::shared_lock lock(lock_);
    return elements_->size();
}

std::size_t Store::AnswerBytes() const
{
    const std::shared_lock lock(lock_);
    return answerBytes_ + kAnswerFrame;
}

std::vector<StoreElement> Store::GetAllElements() const
{
    const std::shared_lock lock(lock_);
    std::vector<StoreElement> elements;
    elements.reserve(elements_->size());
    for (const auto& [key, held] : *elements_) {
        elements.push_back({key, held.stored.value, held.stored.modificationTime});
    }
    return elements;
}

MergeResult Store::Merge(const StoreElementsDto& peer)
{
    return Merge(peer, Generation());
}

Store::MergeReadings Store::ReadAhead(const StoreElementsDto& peer) const
{
    MergeReadings readings;
    const std::vector<StoreElementDto>& entries = *peer.entries;
    KeyViews peerKeys;
    peerKeys.reserve(entries.size());
    for (const StoreElementDto& entry : entries) {
        if (!Readable(entry)) {
            continue;
        }
        if (entry.key->size() + (entry.value ? entry.value->size() : 0) > kMaxEntryBytes) {
            return readings;  // refused whole, nothing read
        }
        peerKeys.emplace_back(*entry.key);
    }
    peerKeys = SortedKeys(std::move(peerKeys));
    static const std::string kNoValue;
    const auto valueOf = [](const StoreElementDto& entry) -> const std::string& {
        return entry.value ? *entry.value : kNoValue;
    };
    EntryRoom room;
    std::string roomPrefix;
    EntryOrder order;
    std::string orderPrefix;
    // The places of the peer's entries that may go in as they are, and
    // whether their key is new to us.
    std::vector<std::pair<std::size_t, bool>> toRead;
    bool past = false;
    {
        // Held while the store is looked through, never while a value is read.
        const std::shared_lock lock(lock_);
        if (!room_ && !order_) {
            return readings;
        }
        room = room_;
        roomPrefix = roomPrefix_;
        order = order_;
        orderPrefix = orderPrefix_;
        std::size_t added = 0;
        // Where the next key of an answer in key order lies: most are found
        // with one comparison rather than a search of the whole store.
        auto next = elements_->cbegin();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const StoreElementDto& entry = entries[i];
            if (!Readable(entry)) {
                continue;
            }
            if (next == elements_->cend() || next->first != *entry.key) {
                next = elements_->lower_bound(*entry.key);
            }
            const auto found = next != elements_->cend() && next->first == *entry.key ? next++ : elements_->cend();
            if (found == elements_->end()) {
                toRead.emplace_back(i, true);
                ++added;  // a key given twice counts twice: at worst more is read than needed
            } else if (!MergeFor(*entry.key) && found->second.stored.value != valueOf(entry)) {
                toRead.emplace_back(i, false);
            }
        }
        past = elements_->size() + added > kMaxEntries;
        if (past && order) {
            auto theirs = peerKeys.cbegin();
            for (const auto& [key, held] : *elements_) {
                if (!Holds(peerKeys, theirs, key) && !held.rank && HasPrefix(key, orderPrefix)) {
                    readings.ours.emplace_back(key, held.stored.value, 0);
                }
            }
        }
    }
    readings.theirs.resize(entries.size());
    for (const auto& [place, isNew] : toRead) {
        const std::string& key = *entries[place].key;
        const std::string& value = valueOf(entries[place]);
        readings.theirs[place] = Reading{Counted(room, roomPrefix, key, value),
                                         past && isNew ? std::optional(Rank(order, orderPrefix, key, value))
                                                       : std::nullopt};
    }
    for (auto& [key, value, rank] : readings.ours) {
        rank = Rank(order, orderPrefix, key, value);
    }
    return readings;
}

MergeResult Store::Merge(const StoreElementsDto& peer, std::uint64_t generation)
{
    MergeResult result;
    if (!peer.entries) {
        return result;
    }
    // Values are read before the exclusive lock; one that changed meanwhile
    // is read again under it, so the merge ends as if all were read there.
    MergeReadings readings = ReadAhead(peer);
    const std::unique_lock lock(lock_);
    if (generation != generation_) {
        result.cleared = true;
        return result;
    }
    // Before anything is read (a value merge parses the value): an entry
    // past what one may hold refuses the store whole.
    for (const StoreElementDto& entry : *peer.entries) {
        if (Readable(entry) && entry.key->size() + (entry.value ? entry.value->size() : 0) > kMaxEntryBytes) {
            return MergeResult{.tooLarge = true, .oversized = *entry.key};
        }
    }
    for (auto& [key, value, rank] : readings.ours) {
        const auto found = elements_->find(key);
        if (found != elements_->end() && found->second.stored.value == value) {
            found->second.rank = rank;
        }
    }
    Undo undo;
    std::vector<std::string> peerKeys;
    peerKeys.reserve(peer.entries->size());
    for (std::size_t place = 0; place < peer.entries->size(); ++place) {
        const StoreElementDto& entry = (*peer.entries)[place];
        if (!Readable(entry)) {
            ++result.refused;
            continue;
        }
        peerKeys.push_back(*entry.key);
        const std::string& value = entry.value ? *entry.value : std::string();
        const std::int64_t now = Now();
        // Counted back from the peer's own clock, the time is the one the peer
        // holds, so every instrument compares the same times.
        const std::int64_t theirs =
            CapTime(TimeOfAge(peer.senderTime.value_or(now), *entry.secondsSinceLastModify), now);
        const bool read = place < readings.theirs.size() && readings.theirs[place];
        if (PutLocked(*entry.key, value, theirs, true, &undo, read ? &*readings.theirs[place] : nullptr)) {
            ++result.taken;
        } else {
            ++result.kept;
        }
    }
    if (elements_->size() > kMaxEntries) {
        std::vector<std::string> inserted;
        for (const auto& [key, before] : undo) {
            if (!before) {
                inserted.push_back(key);
            }
        }
        LeaveOutNewestLocked(inserted, peerKeys, undo, result);
    }
    if (!WithinBoundLocked()) {
        UndoLocked(undo);
        return MergeResult{.tooLarge = true};
    }
    return result;
}

void Store::LeaveOutNewestLocked(const std::vector<std::string>& inserted, const std::vector<std::string>& peerKeys,
                                 Undo& undo, MergeResult& result)
{
    const KeyViews theirsAlone = SortedKeys(KeyViews(inserted.begin(), inserted.end()));
    const KeyViews theirs = SortedKeys(KeyViews(peerKeys.begin(), peerKeys.end()));
    auto nextAlone = theirsAlone.cbegin();
    auto nextTheirs = theirs.cbegin();
    // Of the keys one side holds alone, the oldest go first whichever side
    // holds them: the other member, merging ours, keeps the same ones.
    std::vector<std::tuple<std::int64_t, std::string_view, bool>> alone;
    for (auto& [key, held] : *elements_) {
        const bool peers = Holds(theirsAlone, nextAlone, key);
        if (Holds(theirs, nextTheirs, key) && !peers) {
            continue;
        }
        alone.emplace_back(RankLocked(key, held), key, peers);
    }
    std::sort(alone.begin(), alone.end());
    // Keys both hold were in our store, which was within the bound.
    const std::size_t both = elements_->size() - alone.size();
    const std::size_t fit = kMaxEntries - std::min(both, kMaxEntries);
    for (std::size_t i = fit; i < alone.size(); ++i) {
        const auto& [order, key, peers] = alone[i];
        (peers ? result.leftOut : result.givenUp).emplace_back(key);
    }
    for (const auto* left : {&result.leftOut, &result.givenUp}) {
        for (const std::string& key : *left) {
            const auto found = elements_->find(key);
            answerBytes_ -= found->second.counted;
            undo.emplace_back(key, std::move(found->second));
            elements_->erase(found);
        }
    }
    result.taken -= static_cast<int>(result.leftOut.size());
    Invalidate();
}

std::string Store::HashOf(const StoreElementsDto& peer)
{
    std::map<std::string, std::string> elements;
    for (const StoreElementDto& entry : peer.entries ? *peer.entries : std::vector<StoreElementDto>{}) {
        if (Readable(entry)) {
            elements.insert_or_assign(*entry.key, entry.value.value_or(std::string()));
        }
    }
    return HexDigest(elements, [](const std::string& value) -> const std::string& { return value; });
}

void Store::Clear()
{
    const std::unique_lock lock(lock_);
    ++generation_;
    elements_ = std::make_shared<ElementMap>();
    answerBytes_ = 0;
    Invalidate();
    const std::lock_guard hashLock(hashMutex_);
    recentHashes_.clear();
}

std::uint64_t Store::Generation() const
{
    const std::shared_lock lock(lock_);
    return generation_;
}

bool Store::HadHash(const std::string& hash) const
{
    const std::string current = GetHash();
    const std::lock_guard hashLock(hashMutex_);
    return hash == current || std::find(recentHashes_.begin(), recentHashes_.end(), hash) != recentHashes_.end();
}

std::string Store::GetHash() const
{
    // A writer invalidates the hash under the store's exclusive lock, so one
    // computed under the shared lock belongs to the elements as they stand.
    const std::shared_lock lock(lock_);
    {
        const std::lock_guard hashLock(hashMutex_);
        if (hash_) {
            return *hash_;
        }
    }
    std::string text =
        HexDigest(*elements_, [](const Held& held) -> const std::string& { return held.stored.value; });
    const std::lock_guard hashLock(hashMutex_);
    hash_ = text;
    if (recentHashes_.empty() || recentHashes_.back() != text) {
        recentHashes_.push_back(text);
        if (recentHashes_.size() > kRecentHashes) {
            recentHashes_.pop_front();
        }
    }
    return text;
}

}  // namespace kesto::mesh
