/*
 * Checks that an observer hears the signal from ConnectTo until its destruction, and that a second
 * ConnectTo on the same observer aborts.
 */
#include "kesto-power/PowerObservers.h"

#include <gtest/gtest.h>

namespace kesto {
namespace {

class Listener : public BatteryControllerObserverInterface {
public:
    explicit Listener(std::vector<bool>& heard) : heard_(heard) {}
    void ChargingModeChanged(bool charging) override { heard_.push_back(charging); }

private:
    // Refers to a vector owned by the test, so the record can still be read after the listener is
    // destroyed.
    std::vector<bool>& heard_;
};

TEST(PowerObserversTest, DestroyedObserverHearsNothingMore)
{
    ChargingModeSignal signal;
    std::vector<bool> first;
    std::vector<bool> second;
    auto kept = std::make_unique<Listener>(first);
    auto dropped = std::make_unique<Listener>(second);
    kept->ConnectTo(signal);
    dropped->ConnectTo(signal);
    signal(true);
    dropped.reset();
    signal(false);
    EXPECT_EQ((std::vector<bool>{true, false}), first);
    EXPECT_EQ((std::vector<bool>{true}), second);
    EXPECT_EQ(1U, signal.num_slots());
}

TEST(PowerObserversDeathTest, SecondConnectIsAProgrammingError)
{
    ChargingModeSignal signal;
    std::vector<bool> heard;
    Listener listener(heard);
    listener.ConnectTo(signal);
    // The pattern is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(listener.ConnectTo(signal), "_connection_guard.connected\\(\\) == false");
}

}  // namespace
}  // namespace kesto
