#include "korvan-logic/mesh-lib/Store.h"

#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "korvan-logic/mesh-lib/MeshDto.h"

namespace kesto::mesh {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

class StoreTest : public ::testing::Test {
protected:
    std::int64_t now = kNow;
    Store store{[this] { return now; }};
};

std::string Compact(const Json::Value& json)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, json);
}

StoreElementsDto Peer(std::vector<StoreElementDto> entries)
{
    return StoreElementsDto{std::move(entries), std::nullopt};
}

TEST_F(StoreTest, HashCoversKeysAndValuesOnlyAndCannotBeSteeredBySeparators)
{
    // 128-bit BLAKE2b of nothing, and of the length-prefixed pairs (a, 1), (b, 2).
    EXPECT_EQ(store.GetHash(), "cae66941d9efbd404e4d88758ea67670");
    store.Set("b", "2", kNow - 5);
    store.Set("a", "1", kNow - 9);
    EXPECT_EQ(store.GetHash(), "e17e42fedb9e44c771e113cdd4d1e68c");

    Store sameValuesOtherTimes{[this] { return now; }};
    sameValuesOtherTimes.Set("a", "1", 1);
    sameValuesOtherTimes.Set("b", "2", 2);
    EXPECT_EQ(sameValuesOtherTimes.GetHash(), store.GetHash());
    sameValuesOtherTimes.Set("b", "3", 2);
    EXPECT_NE(sameValuesOtherTimes.GetHash(), store.GetHash());

    // Elements whose texts would run together under a separator form.
    const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>,
                                std::vector<std::pair<std::string, std::string>>>>
        lookAlikes = {{{{"a : b", "c"}}, {{"a", "b : c"}}},
                      {{{"a", "bc"}}, {{"ab", "c"}}},
                      {{{"k", "v;x : y"}}, {{"k", "v"}, {"x", "y"}}}};
    for (const auto& [first, second] : lookAlikes) {
        Store one, other;
        for (const auto& [key, value] : first) {
            one.Set(key, value, 1);
        }
        for (const auto& [key, value] : second) {
            other.Set(key, value, 1);
        }
        EXPECT_NE(one.GetHash(), other.GetHash()) << first.front().first << " / " << second.front().first;
    }
}

TEST_F(StoreTest, SetReplacesWhateverTimeItHeldButNotBeyondNow)
{
    store.Set("k", "new", kNow - 10);
    store.Set("k", "older", kNow - 100);
    EXPECT_EQ(store.Get("k"), (StoreValue{"older", kNow - 100}));
    store.Set("future", "v", kNow + 3600);
    EXPECT_EQ(store.Get("future").modificationTime, kNow) << "a clock running ahead cannot win for an hour";
    store.Set("ancient", "v", -5);
    EXPECT_EQ(store.Get("ancient").modificationTime, 0);
    EXPECT_EQ(store.Get("absent"), StoreValue{});

    const auto elements = store.GetAllElements();
    ASSERT_EQ(elements.size(), 3U);
    EXPECT_EQ(elements[0].key, "ancient");
    EXPECT_EQ(elements[2].key, "k");
    store.Clear();
    EXPECT_EQ(store.Count(), 0U);
    EXPECT_TRUE(store.GetAllElements().empty());
}

TEST_F(StoreTest, KeysAreOrderedByUnsignedBytes)
{
    store.Set("\xc3\xa4", "umlaut", 1);
    store.Set("z", "z", 1);
    store.Set("za", "za", 1);
    const auto elements = store.GetAllElements();
    ASSERT_EQ(elements.size(), 3U);
    EXPECT_EQ(elements[0].key, "z");
    EXPECT_EQ(elements[1].key, "za");
    EXPECT_EQ(elements[2].key, "\xc3\xa4");
}

TEST_F(StoreTest, MergeRules)
{
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* what;
        std::optional<StoreValue> stored;
        StoreElementDto theirs;
        std::optional<StoreValue> expected;
        MergeResult result;
    };
    const std::vector<Case> cases = {
        {"absent key taken with the age turned into a time", std::nullopt, {"k", "v", 10}, StoreValue{"v", kNow - 10},
         {1, 0, 0}},
        {"newer change wins", StoreValue{"old", kNow - 100}, {"k", "new", 10}, StoreValue{"new", kNow - 10}, {1, 0, 0}},
        {"older change loses", StoreValue{"mine", kNow - 5}, {"k", "theirs", 10}, StoreValue{"mine", kNow - 5},
         {0, 1, 0}},
        {"equal value keeps the stored time", StoreValue{"same", kNow - 100}, {"k", "same", 1},
         StoreValue{"same", kNow - 100}, {0, 1, 0}},
        {"tie: the larger value wins", StoreValue{"b", kNow - 10}, {"k", "c", 10}, StoreValue{"c", kNow - 10},
         {1, 0, 0}},
        {"tie: the smaller value loses", StoreValue{"b", kNow - 10}, {"k", "a", 10}, StoreValue{"b", kNow - 10},
         {0, 1, 0}},
        {"negative age refused", StoreValue{"mine", kNow - 5}, {"k", "theirs", -1}, StoreValue{"mine", kNow - 5},
         {0, 0, 1}},
        {"negative age of a new key refused", std::nullopt, {"k", "v", -86400}, std::nullopt, {0, 0, 1}},
        {"huge age lands on the epoch", std::nullopt, {"k", "v", kMax}, StoreValue{"v", 0}, {1, 0, 0}},
        {"huge age loses", StoreValue{"mine", 1}, {"k", "theirs", kMax}, StoreValue{"mine", 1}, {0, 1, 0}},
        {"no key refused", std::nullopt, {std::nullopt, "v", 1}, std::nullopt, {0, 0, 1}},
        {"no age refused", std::nullopt, {"k", "v", std::nullopt}, std::nullopt, {0, 0, 1}},
        {"no value is the empty value", StoreValue{"mine", kNow - 100}, {"k", std::nullopt, 1}, StoreValue{"", kNow - 1},
         {1, 0, 0}},
    };
    for (const Case& c : cases) {
        Store one{[this] { return now; }};
        one.Set("untouched", "u", kNow - 1000);
        if (c.stored) {
            one.Set("k", c.stored->value, c.stored->modificationTime);
        }
        const MergeResult result = one.Merge(Peer({c.theirs}));
        EXPECT_EQ(result.taken, c.result.taken) << c.what;
        EXPECT_EQ(result.kept, c.result.kept) << c.what;
        EXPECT_EQ(result.refused, c.result.refused) << c.what;
        if (c.expected) {
            EXPECT_EQ(one.Get("k"), *c.expected) << c.what;
        } else {
            EXPECT_EQ(one.Count(), 1U) << c.what;
        }
        EXPECT_EQ(one.Get("untouched"), (StoreValue{"u", kNow - 1000})) << "a merge never removes: " << c.what;
    }
    EXPECT_EQ(store.Merge(StoreElementsDto{}).taken, 0) << "an answer without entries changes nothing";
}

TEST_F(StoreTest, TwoInstrumentsWithChangesOfTheSameSecondConverge)
{
    Store a{[this] { return now; }};
    Store b{[this] { return now; }};
    a.Set("user", "alice-v2", kNow - 30);
    b.Set("user", "alice-v1", kNow - 30);
    a.Set("only-a", "x", kNow - 3);
    b.Merge(StoreElementsDto::FromStoreElements(a.GetAllElements(), now));
    a.Merge(StoreElementsDto::FromStoreElements(b.GetAllElements(), now));
    EXPECT_EQ(a.GetHash(), b.GetHash());
    EXPECT_EQ(b.Get("user").value, "alice-v2");
    EXPECT_EQ(b.Get("only-a"), (StoreValue{"x", kNow - 3}));
}

// Two parts of a site that added users apart, together past the entries a
// store may hold: merged either way, at once or one after the other, both
// end with one store, of every key both held (with the changes each made to
// them) and the oldest of the rest, wherever they were. The rest is said.
TEST_F(StoreTest, StoresPastTheEntriesTogetherEndAsOneOfTheOldest)
{
    constexpr std::size_t kBase = Store::kMaxEntries - 100;
    constexpr int kApart = 100;  // keys each part made alone
    const auto made = [](const std::string&, const std::string& value) -> std::int64_t {
        return std::stoll(value.substr(0, value.find(';')));
    };
    const auto part = [&](const std::string& name, std::int64_t first) {
        auto held = std::make_unique<Store>([this] { return now; });
        held->SetEntryOrder("u/", made);
        for (std::size_t i = 0; i < kBase; ++i) {
            EXPECT_TRUE(held->Set("u/base" + std::to_string(i), "100;active", kNow - 1000));
        }
        // Made in turns: the oldest half of both parts' keys fits.
        for (int i = 0; i < kApart; ++i) {
            EXPECT_TRUE(
                held->Set("u/" + name + std::to_string(i), std::to_string(first + 2 * i) + ";active", kNow - 500));
        }
        EXPECT_FALSE(held->Set("u/one-more", "1;active", kNow)) << "a part holds more than a store may";
        return held;
    };
    const auto answer = [this](const Store& held) {
        return StoreElementsDto::FromStoreElements(held.GetAllElements(), now);
    };
    for (const bool atOnce : {true, false}) {
        SCOPED_TRACE(atOnce ? "merged at once" : "merged one after the other");
        auto a = part("a", 1000);
        auto b = part("b", 1001);
        // Blocked on one part, deleted on the other.
        EXPECT_TRUE(a->Set("u/base5", "100;blocked", kNow - 10));
        EXPECT_TRUE(b->Set("u/base6", "100;deleted", kNow - 10));
        const StoreElementsDto ofA = answer(*a);
        const MergeResult intoA = a->Merge(answer(*b));
        const MergeResult intoB = b->Merge(atOnce ? ofA : answer(*a));
        EXPECT_FALSE(intoA.tooLarge);
        EXPECT_FALSE(intoB.tooLarge);
        EXPECT_EQ(a->GetHash(), b->GetHash()) << "the parts still differ";
        EXPECT_EQ(a->Count(), Store::kMaxEntries);
        for (const Store* held : {a.get(), b.get()}) {
            for (const auto& [key, value] : {std::pair<std::string, std::string>{"u/base5", "100;blocked"},
                                             {"u/base6", "100;deleted"},
                                             {"u/a49", "1098;active"},
                                             {"u/b49", "1099;active"},
                                             {"u/a50", ""},
                                             {"u/b50", ""}}) {
                EXPECT_EQ(held->Get(key).value, value) << key;
            }
        }
        // Each side says what it left out: of the other's, and of its own.
        const auto first = [](const std::vector<std::string>& keys) {
            return keys.empty() ? std::string("(none)") : keys.front();
        };
        EXPECT_EQ(intoA.leftOut.size(), 50U);
        EXPECT_EQ(intoA.givenUp.size(), 50U);
        EXPECT_EQ(first(intoA.givenUp), "u/a50");
        EXPECT_EQ(first(intoA.leftOut), "u/b50");
        if (atOnce) {
            EXPECT_EQ(first(intoB.givenUp), "u/b50");
            EXPECT_EQ(first(intoB.leftOut), "u/a50");
        } else {
            EXPECT_EQ(intoB.givenUp.size(), 50U);
            EXPECT_TRUE(intoB.leftOut.empty()) << "a's store holds nothing newer any more";
        }
        // Merged again, nothing changes on either side.
        const std::string hash = a->GetHash();
        a->Merge(answer(*b));
        b->Merge(answer(*a));
        EXPECT_EQ(a->GetHash(), hash);
        EXPECT_EQ(b->GetHash(), hash);
    }
}

// Three parts of a site past the entries together, merged pair by pair in
// different orders (a key two of them hold is kept by those two, and left
// out where it meets the third's older keys): every order ends with the
// same one store, of the oldest keys, and then merging any pair again, or
// offering a key left out, changes nothing, so no member fetches forever.
TEST_F(StoreTest, ThreePartsPastTheEntriesEndWithOneStoreWhateverTheOrderOfTheirMerges)
{
    const std::map<std::string, std::int64_t> made = {{"u/x", 99}, {"u/a1", 5},  {"u/a2", 50}, {"u/b1", 10},
                                                      {"u/b2", 60}, {"u/c1", 1}, {"u/c2", 70}, {"u/c3", 80}};
    const auto order = [&made](const std::string& key, const std::string&) -> std::int64_t {
        const auto found = made.find(key);
        return found == made.end() ? 0 : found->second;
    };
    const auto part = [&](std::vector<std::string> own) {
        auto held = std::make_unique<Store>([this] { return now; });
        held->SetEntryOrder("u/", order);
        for (std::size_t i = 0; i + 3 < Store::kMaxEntries; ++i) {
            EXPECT_TRUE(held->Set("u/base" + std::to_string(i), "v", kNow - 1000));
        }
        for (const std::string& key : own) {
            EXPECT_TRUE(held->Set(key, "v", kNow - 500));
        }
        return held;
    };
    const auto answer = [this](const Store& held) {
        return StoreElementsDto::FromStoreElements(held.GetAllElements(), now);
    };
    for (const std::vector<std::string>& merges :
         {std::vector<std::string>{"ab", "ac", "ba", "ca"}, std::vector<std::string>{"bc", "ab", "ca"}}) {
        SCOPED_TRACE(::testing::PrintToString(merges));
        std::map<char, std::unique_ptr<Store>> parts;
        parts['a'] = part({"u/x", "u/a1", "u/a2"});
        parts['b'] = part({"u/x", "u/b1", "u/b2"});
        parts['c'] = part({"u/c1", "u/c2", "u/c3"});
        const auto oneStore = [&parts] {
            return parts['a']->GetHash() == parts['b']->GetHash() && parts['b']->GetHash() == parts['c']->GetHash();
        };
        for (int round = 0; round < 3 && !oneStore(); ++round) {
            for (const std::string& pair : merges) {
                EXPECT_FALSE(parts[pair[0]]->Merge(answer(*parts[pair[1]])).tooLarge);
            }
        }
        ASSERT_TRUE(oneStore()) << "the parts still differ";
        for (const auto& [key, value] : std::map<std::string, std::string>{
                 {"u/c1", "v"}, {"u/a1", "v"}, {"u/b1", "v"}, {"u/x", ""}, {"u/a2", ""}, {"u/c2", ""}}) {
            EXPECT_EQ(parts['a']->Get(key).value, value) << key;
        }
        const std::string hash = parts['a']->GetHash();
        for (const char* pair : {"ab", "ba", "ac", "ca", "bc", "cb"}) {
            const MergeResult again = parts[pair[0]]->Merge(answer(*parts[pair[1]]));
            EXPECT_EQ(again.taken, 0) << pair;
            EXPECT_TRUE(again.leftOut.empty() && again.givenUp.empty()) << pair;
        }
        EXPECT_FALSE(parts['a']->Set("u/a2", "v", kNow)) << "a key left out came back";
        EXPECT_EQ(parts['a']->GetHash(), hash);
        EXPECT_TRUE(oneStore());
    }
}

// Past the entries and, with the entries left out, still past the bytes: the
// store is refused whole as before, and ours stays exactly as it was, the
// entries of ours the merge had left out first back in it.
TEST_F(StoreTest, AStorePastTheBytesOnceTheNewestAreLeftOutLeavesOursAsItWas)
{
    store.SetEntryOrder("u/", [](const std::string& key, const std::string&) -> std::int64_t {
        return key.compare(0, 5, "u/old") == 0 ? 1 : 100;
    });
    const std::string record(1000, 'r');
    std::vector<StoreElementDto> peer;
    for (std::size_t i = 0; i < Store::kMaxEntries - 100; ++i) {
        const std::string key = "u/both" + std::to_string(i);
        ASSERT_TRUE(store.Set(key, record, kNow - 100));
        peer.push_back(StoreElementDto{key, record, 100});
    }
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(store.Set("u/new" + std::to_string(i), "n", kNow - 50));
        // Older than ours, so taken in their place, and together too large.
        peer.push_back(StoreElementDto{"u/old" + std::to_string(i), std::string(30'000, 'o'), 50});
    }
    const std::string hash = store.GetHash();
    const std::size_t bytes = store.AnswerBytes();
    const MergeResult merged = store.Merge(Peer(std::move(peer)));
    EXPECT_TRUE(merged.tooLarge);
    EXPECT_EQ(store.GetHash(), hash);
    EXPECT_EQ(store.AnswerBytes(), bytes);
    EXPECT_EQ(store.Count(), Store::kMaxEntries);
    EXPECT_EQ(store.Get("u/new7").value, "n");
    EXPECT_EQ(store.Get("u/old7").value, "");
}

// Answers that take a second to arrive, read in either order: with the
// sender's clock beside the ages every store keeps the exact change times, so
// all three settle on the larger of two changes of the same second.
TEST_F(StoreTest, ChangesOfTheSameSecondSettleOnOneValueWhateverTheOrderAndTheDelay)
{
    const auto answer = [this](const Store& from) {
        const auto elements = from.GetAllElements();
        StoreElementsDto dto = StoreElementsDto::FromStoreElements(elements, StoreElementsDto::ReferenceTime(elements, now));
        dto.senderTime = StoreElementsDto::ReferenceTime(elements, now);
        now += 1;
        return dto;
    };
    for (const bool aFirst : {true, false}) {
        now = kNow;
        Store a{[this] { return now; }};
        Store b{[this] { return now; }};
        Store c{[this] { return now; }};
        a.Set("user", "zulu", kNow);
        b.Set("user", "bravo", kNow);
        if (aFirst) {
            c.Merge(answer(a));
            c.Merge(answer(b));
        } else {
            c.Merge(answer(b));
            c.Merge(answer(a));
        }
        a.Merge(answer(b));
        b.Merge(answer(a));
        for (const Store* store : {&a, &b, &c}) {
            EXPECT_EQ(store->Get("user"), (StoreValue{"zulu", kNow})) << aFirst;
        }
    }
}

// A store cleared (the instrument left its site) forgets its entries and its
// past hashes, and a fetch begun before the clear merges nothing after it.
TEST_F(StoreTest, AClearedStoreTakesNothingOfAFetchBegunBefore)
{
    store.Set("local_user.old", "old site", kNow);
    const std::string oldHash = store.GetHash();
    const std::uint64_t fetchBegan = store.Generation();
    store.Clear();
    EXPECT_EQ(store.Count(), 0U);
    EXPECT_FALSE(store.HadHash(oldHash));
    const StoreElementsDto answer = Peer({{"local_user.old2", "old site", 5}});
    const MergeResult late = store.Merge(answer, fetchBegan);
    EXPECT_TRUE(late.cleared);
    EXPECT_EQ(late.taken, 0);
    EXPECT_EQ(store.Count(), 0U);
    const MergeResult fresh = store.Merge(answer, store.Generation());
    EXPECT_FALSE(fresh.cleared);
    EXPECT_EQ(fresh.taken, 1);
}

// A store never grows past what every member takes whole: a change or a
// peer's store that would take it past the bound is refused whole, whichever
// bound it passes; text counts as the answer carries it (escapes at their
// length, UTF-8 as stored); and the bound holds what the answer of a store at
// it really takes. Asked before (as a route asks), it says whether it would
// take a change, with room left for the entries other members may be adding.
TEST_F(StoreTest, NothingTakesTheStorePastTheBoundOfASitesStore)
{
    const std::size_t third = Store::kMaxAnswerBytes / 3;
    struct Case {
        const char* what;
        std::size_t entries;  // held, each with a short value
        std::size_t large;    // values of `third` bytes held
        std::string fill;     // of the large values
        bool fits;            // one more short entry fits
        bool routeTakes;      // one more is taken at a route
    };
    const Case cases[] = {
        {"room for the entries in flight", Store::kMaxEntries - Store::kInFlightEntries - 1, 0, "a", true, true},
        {"no room for the entries in flight", Store::kMaxEntries - Store::kInFlightEntries, 0, "a", true, false},
        {"entries one short of the bound", Store::kMaxEntries - 1, 0, "a", true, false},
        {"entries at the bound", Store::kMaxEntries, 0, "a", false, false},
        {"bytes below the bound", 0, 2, "a", true, true},
        {"text beyond ASCII counts as stored", 0, 2, "\u00e9\u03bb\u691c", true, true},
        {"a quote counts twice", 0, 2, "\"", false, false},
        {"a control byte counts six times", 0, 1, "\x01", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Store held([this] { return now; });
        // Each large value in entries of a quarter of what one may hold.
        const std::size_t pieceBytes = Store::kMaxEntryBytes / 4 / c.fill.size() * c.fill.size();
        std::string piece;
        while (piece.size() < pieceBytes) {
            piece += c.fill;
        }
        const std::size_t pieces = (c.fill == "\x01" ? third / 2 : third) / pieceBytes;
        bool taken = true;
        for (std::size_t i = 0; i < c.large * pieces && taken; ++i) {
            taken = held.Set("large" + std::to_string(i), piece, kNow);
        }
        for (std::size_t i = 0; i < c.entries && taken; ++i) {
            taken = held.Set("k" + std::to_string(i), "v", kNow);
        }
        if (!taken) {
            EXPECT_FALSE(c.fits);
            continue;
        }
        const std::string hash = held.GetHash();
        const std::size_t count = held.Count();
        // Asked first, the store says what a route may do, and stays as it was.
        EXPECT_EQ(held.CanTake("new", "v", kNow), c.routeTakes);
        EXPECT_TRUE(held.CanTake(c.entries > 0 ? "k0" : "large0", "w", kNow)) << "a smaller value always fits";
        EXPECT_EQ(held.GetHash(), hash);
        EXPECT_EQ(held.Count(), count);
        // A peer's store of one new key and one more (changed where it is
        // held), taken whole or not at all.
        const MergeResult merged = held.Merge(Peer({{"new", "v", 0}, {c.entries > 0 ? "k0" : "new2", "w", 0}}));
        if (!c.fits && c.entries == Store::kMaxEntries) {
            // Past the entries: the change of a key both hold is taken, the
            // new key left out.
            EXPECT_FALSE(merged.tooLarge);
            EXPECT_EQ(merged.leftOut, std::vector<std::string>{"new"});
            EXPECT_TRUE(merged.givenUp.empty());
            EXPECT_EQ(held.Get("k0").value, "w");
            EXPECT_EQ(held.Count(), count);
            continue;
        }
        EXPECT_EQ(merged.tooLarge, !c.fits);
        if (!c.fits) {
            EXPECT_EQ(merged.taken, 0);
            EXPECT_EQ(held.Count(), count);
            EXPECT_EQ(held.GetHash(), hash) << "a store refused is taken in part";
            EXPECT_FALSE(held.Set("another", "v", kNow));
            EXPECT_EQ(held.GetHash(), hash);
        } else {
            EXPECT_EQ(merged.taken, 2);
        }
        // What a peer receives never exceeds what the store counts.
        const std::string answer =
            StoreAnswerText(StoreElementsDto::FromStoreElements(held.GetAllElements(), kNow));
        EXPECT_LE(answer.size(), held.AnswerBytes());
        EXPECT_LE(held.AnswerBytes(), Store::kMaxAnswerBytes);
    }
    // Set replacing a value frees its bytes.
    Store held([this] { return now; });
    const std::string piece(Store::kMaxEntryBytes / 2, 'x');
    std::size_t count = 0;
    while (count < Store::kMaxEntries && held.Set("p" + std::to_string(count), piece, kNow)) {
        ++count;
    }
    ASSERT_LT(count, Store::kMaxEntries);
    EXPECT_TRUE(held.Set("p0", "short", kNow));
    EXPECT_TRUE(held.Set("p" + std::to_string(count), piece, kNow));
}

// One entry holds at most kMaxEntryBytes: a larger one is neither set nor
// merged, and a peer's store holding one is refused whole before any of its
// values is read.
TEST_F(StoreTest, AnEntryHoldsAtMostWhatOneMay)
{
    Store held([this] { return now; });
    const std::string most(Store::kMaxEntryBytes - 1, 'x');
    EXPECT_TRUE(held.Set("k", most, kNow));
    EXPECT_FALSE(held.Set("k", most + "xy", kNow));
    EXPECT_EQ(held.Get("k").value, most);
    std::atomic<int> read{0};
    held.SetValueMerge("user:", [&read](const std::string&, const std::string& ours, const std::string&) {
        ++read;
        return std::optional<std::string>(ours);
    });
    ASSERT_TRUE(held.Set("user:a", "a", kNow));
    const std::string hash = held.GetHash();
    const MergeResult merged =
        held.Merge(Peer({{"user:a", "b", 0}, {"new", "v", 0}, {"user:big", std::string(Store::kMaxEntryBytes, 'x'), 0}}));
    EXPECT_TRUE(merged.tooLarge);
    EXPECT_EQ(merged.oversized, std::optional<std::string>("user:big"));
    EXPECT_EQ(read, 0) << "a value was read of a store refused whole";
    EXPECT_EQ(held.GetHash(), hash);
}

TEST(MeshDtoTest, StoreAnswerCarriesAgesNeverNegative)
{
    const std::vector<StoreElement> elements = {{"a", "1", kNow - 7}, {"b", "2", kNow + 50}, {"c", "", kNow}};
    const Json::Value json = StoreElementsDto::FromStoreElements(elements, kNow).ToJson();
    EXPECT_EQ(Compact(json),
              "{\"entries\":[{\"key\":\"a\",\"seconds_since_last_modify\":7,\"value\":\"1\"},"
              "{\"key\":\"b\",\"seconds_since_last_modify\":0,\"value\":\"2\"},"
              "{\"key\":\"c\",\"seconds_since_last_modify\":0,\"value\":\"\"}]}");
    EXPECT_EQ(Compact(NeighborListDto{}.ToJson()), "{\"neighbors\":[]}");
    EXPECT_EQ(Compact(HashDto{"ab"}.ToJson()), "{\"hash\":\"ab\"}");
}

TEST(MeshDtoTest, PeerAnswersOfOddShapes)
{
    const auto read = [](const std::string& text, std::string* error) {
        Json::Value json;
        std::string errors;
        const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &json, &errors)) << text;
        return StoreElementsDto::FromJson(json, error);
    };
    std::string error;
    EXPECT_FALSE(read("[1]", &error));
    EXPECT_EQ(error, "the answer is not a JSON object");
    EXPECT_FALSE(read("null", &error));
    EXPECT_FALSE(read(R"({"entries": {"key": "k"}})", &error));
    EXPECT_EQ(error, "\"entries\" is not an array");
    const auto none = read(R"({"something": 1})", &error);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->entries);

    const auto odd = read(R"({"entries": [7, null, {"key": 5, "value": "v", "seconds_since_last_modify": 1},
                                          {"key": "k", "value": 9, "seconds_since_last_modify": 2},
                                          {"key": "t", "seconds_since_last_modify": 1.5e30},
                                          {"key": "ok", "value": "v", "seconds_since_last_modify": 3}]})",
                          &error);
    ASSERT_TRUE(odd && odd->entries);
    Store store{[] { return kNow; }};
    const MergeResult result = store.Merge(*odd);
    EXPECT_EQ(result.refused, 4) << "non-objects, a key that is no text, an age beyond 64 bits";
    EXPECT_EQ(result.taken, 2);
    EXPECT_EQ(store.Get("k"), (StoreValue{"", kNow - 2})) << "a value of the wrong type counts as absent";
    EXPECT_EQ(store.Get("ok"), (StoreValue{"v", kNow - 3}));
}

}  // namespace
}  // namespace kesto::mesh
