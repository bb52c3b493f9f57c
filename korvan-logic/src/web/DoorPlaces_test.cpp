#include "web/DoorPlaces.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvan::web {
namespace {

// A connection known to the door, counting the times it was told to go.
struct Holder {
    DoorPlaces::Progress progress;
    int told = 0;
};

// answerBytes: what its answer waiting to be sent holds of the budget.
void Enter(DoorPlaces& door, Holder& holder, const CallSource& source, std::size_t answerBytes = 0,
           std::string login = {})
{
    door.Add(&holder, source, [&holder](std::optional<std::uint64_t>) { ++holder.told; }, holder.progress,
             std::move(login));
    if (answerBytes > 0) {
        holder.progress.Enter(DoorPlaces::Phase::kAnswer);
        holder.progress.Holds(answerBytes);
    }
}

// Answers waiting to be sent hold the memory budget, and a connection told to
// give way holds its part until its own thread has closed it. Under load that
// can be the whole budget and more: a colleague's request then finds room on
// its way, is not refused for it and pushes nobody else out; beyond what is
// on its way those who stay make room.
TEST(DoorPlacesTest, MemoryAlreadyGivingWayIsRoomOnItsWay)
{
    std::array<Holder, 2> holders;
    DoorPlaces door;
    for (std::size_t i = 0; i < holders.size(); ++i) {
        Enter(door, holders[i], {"10.77.1", "10.77.1." + std::to_string(i + 1)}, 1'200'000);
    }
    const auto told = [&holders] { return holders[0].told + holders[1].told; };
    const CallSource colleague{"10.77.2", "10.77.2.9"};

    ASSERT_TRUE(door.MakeMemoryRoom(colleague, 400'000));
    ASSERT_EQ(told(), 1);
    // The one told has not closed yet: its bytes are still in flight.
    EXPECT_TRUE(door.MakeMemoryRoom(colleague, 400'000));
    EXPECT_EQ(told(), 1) << "room on its way: nobody else gives way";
    EXPECT_TRUE(door.MakeMemoryRoom(colleague, 1'500'000));
    EXPECT_EQ(told(), 2) << "beyond what is on its way the other makes room";
    // Every holder is leaving now.
    EXPECT_TRUE(door.MakeMemoryRoom(colleague, 400'000)) << "the whole budget is on its way";
    EXPECT_TRUE(door.MakeMemoryRoom(colleague, 2'400'000)) << "all that is leaving";
    EXPECT_FALSE(door.MakeMemoryRoom(colleague, 2'400'001)) << "more than is on its way, and nobody stays";
    EXPECT_EQ(told(), 2);
}

// Who gives way in the memory budget, from a table of its holders: the places
// each network and address holds weigh, the newcomer's own connection among
// them; a holder gives way only to a newcomer it outweighs and is never left
// lighter than it, the heaviest network first, then its heaviest address,
// then the least progress. A lasting login keeps its share (100 bytes here)
// and what it keeps weighs on none of its neighbours; one that has ended keeps
// nothing. Each row's call is made `times` times; told: the holders told to go.
TEST(DoorPlacesTest, WhoGivesWayInTheMemoryBudget)
{
    struct Spec {
        Spec(CallSource source, std::size_t held = 0, std::uint64_t moved = 0, std::string login = {},
             bool atWork = false, bool between = false) :
            source(std::move(source)),
            held(held),
            moved(moved),
            login(std::move(login)),
            atWork(atWork),
            between(between)
        {
        }
        CallSource source;
        std::size_t held;
        std::uint64_t moved;
        std::string login;
        bool atWork;
        // Its answer gone, nothing of a next request come.
        bool between;
    };
    struct Case {
        const char* what;
        std::vector<Spec> holders;
        CallSource newcomer;
        std::size_t excess;
        int times;
        bool room;
        std::set<std::size_t> told;
        // The lasting login the newcomer's request carries, if any.
        std::string login = {};
        // Who asked before the newcomer, and how much beyond the budget.
        std::vector<std::pair<CallSource, std::size_t>> before = {};
    };
    const CallSource a1{"10.1.1", "10.1.1.1"};
    const CallSource a2{"10.1.1", "10.1.1.2"};
    const CallSource a3{"10.1.1", "10.1.1.3"};
    const CallSource a9{"10.1.1", "10.1.1.9"};
    const CallSource b1{"10.1.2", "10.1.2.1"};
    const CallSource b2{"10.1.2", "10.1.2.2"};
    const CallSource b3{"10.1.2", "10.1.2.3"};
    const CallSource c9{"10.1.3", "10.1.3.9"};
    // count holders at a1, each having moved more than the one before, and a
    // colleague's connection at c9.
    const auto crowdAndColleague = [&a1, &c9](std::size_t count) {
        std::vector<Spec> specs;
        for (std::size_t i = 0; i < count; ++i) {
            specs.emplace_back(a1, 50, i);
        }
        specs.emplace_back(c9);
        return specs;
    };
    std::set<std::size_t> first64;
    for (std::size_t i = 0; i < 64; ++i) {
        first64.insert(i);
    }
    const std::vector<Case> cases = {
        {"a colleague of another network: the heaviest address of the heaviest network, its least progress",
         {{a1, 50, 9}, {a1, 50, 3}, {a2, 50, 1}, {b1, 50, 0}, {c9}}, c9, 40, 1, true, {1}},
        {"the network first: one of light addresses outweighs a heavy address of a lighter network",
         {{a1, 50, 5}, {a2, 50, 2}, {a3, 50, 4}, {b1, 50, 0}, {b1, 50, 0}, {c9}}, c9, 40, 1, true, {1}},
        {"equals of one network push none of their own out",
         {{a1, 50}, {a1, 50}, {a2, 50}, {a2, 50}, {a3, 50}, {a3}}, a3, 10, 1, false, {}},
        {"a heavier address of the newcomer's network gives until it is no heavier",
         {{a1, 50, 1}, {a1, 50, 2}, {a1, 50, 3}, {a9}}, a9, 500, 1, true, {0, 1}},
        {"what is on its way counts: the crowd's next newcomer pushes none of its own out",
         {{a1, 50, 1}, {a1, 50, 2}, {a1, 50, 3}, {a2, 50}, {a2}}, a2, 200, 2, false, {0}},
        {"a connection at its work keeps what it holds",
         {{a1, 50, 0, "", true}, {a1, 50, 7}, {a1, 50, 0, "", true}, {c9}}, c9, 40, 1, true, {1}},
        {"a caller on its one connection is weighed by it, not by its network's idle crowd",
         {{a1}, {a1}, {a2}, {a2}, {b1, 50, 3}, {b1, 50, 2}, {a9}}, a9, 40, 1, true, {5}},
        {"a caller's connection between requests weighs for nobody: its request on a new one weighs that one alone",
         {{a1, 50, 1}, {a1, 50, 2}, {a9, 0, 0, "", false, true}, {a9}}, a9, 40, 1, true, {0}},
        {"nor for a crowd's address: its newcomer pushes none of its own out",
         {{a1, 50, 1}, {a1, 50, 2}, {a1, 0, 0, "", false, true}, {a2, 50, 1}, {a2, 0, 0, "", false, true}, {a2}}, a2,
         40, 1, false, {}},
        {"answers gone whole whose threads have not run again yet: what they hold is room on its way for anybody",
         {{a1, 50, 1, "", false, true}, {a1, 50, 2, "", false, true}, {c9}}, c9, 40, 1, true, {}},
        {"nor does a crowd's newcomer push out a colleague for the room they hold",
         {{a1, 50, 1, "", false, true}, {a1, 50, 2, "", false, true}, {b1, 50, 0}, {b1}, {a9}}, a9, 40, 1, true, {}},
        {"beyond what they hold, those who stay make room",
         {{a1, 50, 1, "", false, true}, {a2, 50, 3}, {a2, 50, 2}, {c9}}, c9, 90, 1, true, {2}},
        {"a lasting login keeps its share, its oldest; beyond it its connections give like anybody's",
         {{a1, 50, 0, "lasting"}, {a1, 50, 0, "lasting"}, {a1, 50, 4, "lasting"}, {a1, 50, 2, "lasting"}, {c9}}, c9,
         40, 1, true, {3}},
        {"what a login keeps weighs on none of its neighbours",
         {{a1, 50, 0, "lasting"}, {a1, 50, 0, "lasting"}, {b1, 50, 3}, {b1, 50, 2}, {b1, 50, 4}, {a9}, {a9}}, a9, 40, 1,
         true, {3}},
        {"two logins keep the logins' share together, each its oldest up to half of it",
         {{a1, 50, 0, "lasting"}, {a1, 50, 0, "lasting"}, {a1, 50, 4, "lasting two"}, {a1, 50, 2, "lasting two"}, {c9}},
         c9, 40, 1, true, {1}},
        {"a login's connection beyond its share weighs with those it keeps against a colleague beside it",
         {{a1, 50, 0, "lasting"}, {a1, 50, 0, "lasting"}, {a1, 50, 3, "lasting"}, {b1, 50, 0}, {a9}}, a9, 40, 1, true,
         {2}},
        {"a login's request beyond its share weighs its own connection, not nothing",
         {{a1, 100, 0, "lasting"}, {b1, 50, 0}, {a1, 0, 0, "lasting"}}, a1, 40, 1, false, {}},
        {"a login's request beyond its share weighs with what it keeps, its connections between requests aside",
         {{a1, 50, 0, "lasting"},
          {a1, 50, 0, "lasting"},
          {a1, 0, 0, "lasting", false, true},
          {b1, 50, 3},
          {b1, 50, 2},
          {a1, 0, 0, "lasting"}},
         a1, 40, 1, false, {}, "lasting"},
        {"nor do its own connections beyond its share give way to it, as a crowd's to its own",
         {{a1, 50, 0, "lasting"}, {a1, 50, 0, "lasting"}, {a1, 50, 3, "lasting"}, {a1, 0, 0, "lasting"}}, a1, 40, 1,
         false, {}, "lasting"},
        {"as many as may leave at once are leaving for a lighter newcomer: what they hold is room on its way, "
         "also short of its need",
         crowdAndColleague(65), c9, 64 * 50 + 10, 2, true, first64},
        {"a crowd's newcomer weighs with its connection told to go for another: a colleague inside a heavier "
         "network keeps its lone connection",
         {{a1, 50, 1}, {a9, 50, 0}, {b1, 50, 1}, {b1}, {b2, 50, 1}, {b3, 50, 1}, {c9}},
         b1,
         100,
         1,
         false,
         {2},
         {},
         {{c9, 50}}},
        {"a login that has ended keeps nothing",
         {{a1, 50, 1, "ended"}, {a1, 50, 0, "ended"}, {b1, 50, 3}, {b1, 50, 2}, {a9}}, a9, 40, 1, true, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<Holder>> holders;
        DoorPlaces door;
        door.SetLogins([](const std::string& login) { return login.starts_with("lasting"); }, 62, 100);
        for (const auto& spec : c.holders) {
            holders.push_back(std::make_unique<Holder>());
            Enter(door, *holders.back(), spec.source, spec.held, spec.login);
            holders.back()->progress.Moved(spec.moved);
            if (spec.atWork) {
                holders.back()->progress.Enter(DoorPlaces::Phase::kWork);
            }
            holders.back()->progress.BetweenRequests(spec.between);
        }
        for (const auto& [source, excess] : c.before) {
            door.MakeMemoryRoom(source, excess);
        }
        bool room = false;
        for (int i = 0; i < c.times; ++i) {
            room = door.MakeMemoryRoom(c.newcomer, c.excess, c.login);
        }
        std::set<std::size_t> told;
        for (std::size_t i = 0; i < holders.size(); ++i) {
            if (holders[i]->told > 0) {
                told.insert(i);
            }
        }
        EXPECT_EQ(room, c.room);
        EXPECT_EQ(told, c.told);
    }
}

// A lasting login's calls are let in whatever the memory budget holds while
// it holds less than its part of the logins' share, which the lasting logins
// holding memory divide: so many logins together take no more than the share.
TEST(DoorPlacesTest, LoginsShareTheirPartOfTheMemoryBudget)
{
    std::array<Holder, 3> holders;
    DoorPlaces door;
    door.SetLogins([](const std::string& login) { return login != "ended"; }, 62, 100);
    const CallSource source{"10.1.1", "10.1.1.1"};
    Enter(door, holders[0], source, 40, "first");
    EXPECT_TRUE(door.LoginHasMemoryRoom("first")) << "alone, its part is the whole share";
    Enter(door, holders[1], source, 60, "second");
    Enter(door, holders[2], source, 10, "ended");
    EXPECT_TRUE(door.LoginHasMemoryRoom("first")) << "40 of its half";
    EXPECT_FALSE(door.LoginHasMemoryRoom("second")) << "60: beyond its half";
    EXPECT_TRUE(door.LoginHasMemoryRoom("third")) << "holding nothing, a third";
    EXPECT_FALSE(door.LoginHasMemoryRoom("ended"));
    EXPECT_FALSE(door.LoginHasMemoryRoom(""));
    holders[0].progress.Holds(0);
    EXPECT_TRUE(door.LoginHasMemoryRoom("second")) << "60 of the whole share, the other holding nothing";
}

// A newcomer from an address that holds its share of a full door only takes
// the place of an equal. What its address holds counts whatever its
// connections are doing: at their work, kept for a lasting login or already
// told to give way, they hold places all the same, and a colleague of
// another network holding fewer keeps its one idle connection.
TEST(DoorPlacesTest, ANewcomerAtItsShareTakesNoPlaceOfOneHoldingFewer)
{
    enum class Own { kAtWork, kKeptForALogin, kGivingWay };
    for (const Own own : {Own::kAtWork, Own::kKeptForALogin, Own::kGivingWay}) {
        SCOPED_TRACE(static_cast<int>(own));
        std::array<Holder, 4> holders;
        DoorPlaces door;
        door.SetLogins([](const std::string& login) { return login == "lasting"; }, 62, 0);
        const CallSource crowd{"10.77.1", "10.77.1.1"};
        const CallSource colleague{"10.77.2", "10.77.2.9"};
        for (std::size_t i = 0; i < holders.size(); ++i) {
            const bool ownOfTheCrowd = i < 3;
            Enter(door, holders[i], ownOfTheCrowd ? crowd : colleague, 0,
                  ownOfTheCrowd && own == Own::kKeptForALogin ? "lasting" : "");
            if (ownOfTheCrowd && own == Own::kAtWork) {
                holders[i].progress.Enter(DoorPlaces::Phase::kWork);
            }
        }
        if (own == Own::kGivingWay) {
            // Three newcomers of the crowd's own, each pushing an equal out;
            // none of those told has closed yet.
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(door.MakeRoom(crowd));
            }
            ASSERT_EQ(holders[0].told + holders[1].told + holders[2].told, 3);
            ASSERT_EQ(holders[3].told, 0);
        }
        ASSERT_TRUE(door.HoldsItsShare(crowd));
        door.MakeRoom(crowd);
        EXPECT_EQ(holders[3].told, 0) << "the colleague holding one place gave it to an address holding three";
    }
}

// What connections told to give way still hold is room on its way for a
// newcomer that others outweigh, not for the heaviest holder: its own
// newcomers would take back at once what its connections give up for a
// colleague, and keep more than the budget in flight as long as they churn.
TEST(DoorPlacesTest, RoomOnItsWayIsNotForTheHeaviestHolder)
{
    std::array<Holder, 2> holders;
    DoorPlaces door;
    const CallSource crowd{"10.77.1", "10.77.1.1"};
    const CallSource colleague{"10.77.2", "10.77.2.9"};
    for (auto& holder : holders) {
        Enter(door, holder, crowd, 1'100'000);
    }
    const auto told = [&holders] { return holders[0].told + holders[1].told; };
    ASSERT_TRUE(door.MakeMemoryRoom(colleague, 200'000));
    ASSERT_EQ(told(), 1);
    EXPECT_FALSE(door.MakeMemoryRoom(crowd, 200'000)) << "the heaviest holder's newcomer is refused";
    EXPECT_TRUE(door.MakeMemoryRoom(colleague, 200'000)) << "the colleague finds the room on its way";
    EXPECT_EQ(told(), 1);
}

// A body that has only just begun is a request on its way (a colleague's
// login, its password read a moment after its head): a request finding the
// budget full does not push it out. One that has brought nothing for a while
// gives its room.
TEST(DoorPlacesTest, OnlyABodyThatHasStalledGivesItsRoom)
{
    DoorPlaces::Progress progress;
    std::optional<std::uint64_t> told;
    DoorPlaces door;
    door.Add(&progress, {"10.77.2", "10.77.2.9"}, [&told](std::optional<std::uint64_t> wait) { told = wait; },
             progress);
    progress.Enter(DoorPlaces::Phase::kBody, 7, true);
    EXPECT_FALSE(door.EvictStalledBody()) << "a body that has just begun, by the door's own measure";
    EXPECT_FALSE(door.EvictStalledBody(std::chrono::hours(1))) << "a body on its way";
    EXPECT_FALSE(told.has_value());
    EXPECT_TRUE(door.EvictStalledBody(std::chrono::seconds(0)));
    EXPECT_EQ(told, std::optional<std::uint64_t>(7));
}

}  // namespace
}  // namespace korvan::web
