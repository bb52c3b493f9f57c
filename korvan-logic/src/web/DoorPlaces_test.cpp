#include "web/DoorPlaces.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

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
        door.SetLogins([](const std::string& login) { return login == "lasting"; }, 62);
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
