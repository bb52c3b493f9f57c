#include "web/FairPlaces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvan::web {
namespace {

// Records which calls started and which were refused, by name.
struct Calls {
    // host: a network of one address, named alike.
    void Enter(FairPlaces& places, const std::string& host, const std::string& name)
    {
        EnterFrom(places, {host, host}, name);
    }
    void EnterFrom(FairPlaces& places, const CallSource& source, const std::string& name)
    {
        places.Enter(source, [this, name] { started.push_back(name); }, [this, name] { refused.push_back(name); });
    }
    std::vector<std::string> started;
    std::vector<std::string> refused;
};

// A host alone takes every place and its further calls wait, not refused; a
// freed place goes to the host holding the fewest, whatever its place in the
// line.
TEST(FairPlacesTest, AFreedPlaceGoesToTheHostHoldingTheFewest)
{
    FairPlaces places(3, 16);
    Calls calls;
    for (const auto* name : {"a1", "a2", "a3", "a4", "a5"}) {
        calls.Enter(places, "a", name);
    }
    calls.Enter(places, "b", "b1");
    calls.Enter(places, "a", "a6");
    EXPECT_EQ(calls.started, (std::vector<std::string>{"a1", "a2", "a3"}));
    EXPECT_TRUE(calls.refused.empty());
    places.Leave({"a", "a"});
    EXPECT_EQ(calls.started.back(), "b1");
    places.Leave({"a", "a"});
    places.Leave({"b", "b"});
    places.Leave({"a", "a"});
    EXPECT_EQ(calls.started, (std::vector<std::string>{"a1", "a2", "a3", "b1", "a4", "a5", "a6"}));
}

// With the waiting line full, the host with the most calls waiting gives its
// newest up to a host with fewer; a host with no more than one call more
// than the newcomer's keeps its calls and the newcomer is refused.
TEST(FairPlacesTest, AFullLineGivesTheNewestCallOfTheHostWithTheMostWaitingUp)
{
    FairPlaces places(1, 3);
    Calls calls;
    for (const auto* name : {"a1", "a2", "a3", "a4"}) {
        calls.Enter(places, "a", name);
    }
    calls.Enter(places, "a", "a5");
    EXPECT_EQ(calls.refused, (std::vector<std::string>{"a5"}));
    calls.Enter(places, "b", "b1");
    EXPECT_EQ(calls.refused, (std::vector<std::string>{"a5", "a4"}));
    calls.Enter(places, "c", "c1");
    EXPECT_EQ(calls.refused, (std::vector<std::string>{"a5", "a4", "a3"}));
    calls.Enter(places, "b", "b2");
    EXPECT_EQ(calls.refused, (std::vector<std::string>{"a5", "a4", "a3", "b2"})) << "a, b and c wait one each";
    places.Leave({"a", "a"});
    places.Leave({"a", "a"});
    places.Leave({"b", "b"});
    EXPECT_EQ(calls.started, (std::vector<std::string>{"a1", "a2", "b1", "c1"}));
}

// Within a network the addresses share alike: a colleague's call on the
// network of a neighbour who fills the line takes the place of the
// neighbour's newest, and a freed place goes to the address of the network
// holding the fewest.
TEST(FairPlacesTest, AddressesOfOneNetworkShareItsPlaces)
{
    FairPlaces places(2, 3);
    Calls calls;
    for (const auto* name : {"a1", "a2", "a3", "a4", "a5"}) {
        calls.EnterFrom(places, {"n", "a"}, name);
    }
    calls.EnterFrom(places, {"n", "c"}, "c1");
    EXPECT_EQ(calls.refused, (std::vector<std::string>{"a5"}));
    calls.EnterFrom(places, {"n", "c"}, "c2");
    EXPECT_EQ(calls.refused, (std::vector<std::string>{"a5", "c2"})) << "the neighbour has one more than c only";
    places.Leave({"n", "a"});
    places.Leave({"n", "c"});
    EXPECT_EQ(calls.started, (std::vector<std::string>{"a1", "a2", "c1", "a3"}));
}

// A start that ends at once (refused further on) frees its place for the
// next waiting call without nesting one start in another.
TEST(FairPlacesTest, AStartThatEndsAtOnceHandsItsPlaceOn)
{
    FairPlaces places(1, 1000);
    int depth = 0;
    int deepest = 0;
    int ran = 0;
    places.Enter({"a", "a"}, [] {}, [] {});
    for (int i = 0; i < 500; ++i) {
        places.Enter({"a", "a"},
                     [&] {
                         ++depth;
                         deepest = std::max(deepest, depth);
                         ++ran;
                         places.Leave({"a", "a"});
                         --depth;
                     },
                     [] {});
    }
    places.Leave({"a", "a"});
    EXPECT_EQ(ran, 500);
    EXPECT_EQ(deepest, 1);
}

}  // namespace
}  // namespace korvan::web
