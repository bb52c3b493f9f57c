#include "web/DoorPlaces.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

namespace korvan::web {
namespace {

// Answers waiting to be sent hold the memory budget, and a connection told to
// give way holds its part until its own thread has closed it. Under load that
// can be the whole budget and more: a colleague's request then finds room on
// its way, is not refused for it and pushes nobody else out; beyond what is
// on its way those who stay make room.
TEST(DoorPlacesTest, MemoryAlreadyGivingWayIsRoomOnItsWay)
{
    struct Holder {
        DoorPlaces::Progress progress;
        int told = 0;
    };
    std::array<Holder, 2> holders;
    DoorPlaces door;
    for (std::size_t i = 0; i < holders.size(); ++i) {
        auto& holder = holders[i];
        door.Add(&holder, {"10.77.1", "10.77.1." + std::to_string(i + 1)},
                 [&holder](std::optional<std::uint64_t>) { ++holder.told; }, holder.progress);
        holder.progress.Enter(DoorPlaces::Phase::kAnswer);
        holder.progress.Holds(1'200'000);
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
    EXPECT_FALSE(door.EvictStalledBody(std::chrono::hours(1))) << "a body on its way";
    EXPECT_FALSE(told.has_value());
    EXPECT_TRUE(door.EvictStalledBody(std::chrono::seconds(0)));
    EXPECT_EQ(told, std::optional<std::uint64_t>(7));
}

}  // namespace
}  // namespace korvan::web
