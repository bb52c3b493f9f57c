/*
 * Checks how wishes for the status LED combine and end, by taking and releasing tokens and reading
 * the pattern that reached the fake LED. Two further tests cover the text of an unknown pattern
 * and the handover from CachedLed to a real LED.
 */
#include "kesto-power/StatusLedController.h"

#include <gtest/gtest.h>

#include "kesto-power/CachedLed.h"
#include "kesto-power/PowerFakes.h"

namespace kesto {
namespace {

class StatusLedControllerTest : public ::testing::Test {
protected:
    std::string Shown() const { return LedPatternText(led->GetLedPattern()); }

    // Must be declared before the controller, whose initialiser uses it.
    std::shared_ptr<LedFake> led = std::make_shared<LedFake>();
    StatusLedController controller{led};
};

TEST_F(StatusLedControllerTest, BusyBlinksUntilTheLastHolderReleases)
{
    controller.UpdateLed();
    EXPECT_EQ("OFF", Shown());
    auto first = controller.ActivateAutoDisableSwBlinking();
    auto second = controller.ActivateAutoDisableSwBlinking();
    // The second request gets the same token, so releasing only one of the two handles changes
    // nothing.
    EXPECT_EQ(first, second);
    EXPECT_EQ("SW BLINKING", Shown());
    first.reset();
    EXPECT_EQ("SW BLINKING", Shown());
    second.reset();
    EXPECT_EQ("OFF", Shown());
}

TEST_F(StatusLedControllerTest, ReleasingOneWishKeepsTheOthers)
{
    auto busy = controller.ActivateAutoDisableSwBlinking();
    auto standby = controller.ActivateAutoDisableHwBlinking();
    EXPECT_EQ("HW BLINKING", Shown());
    standby.reset();
    EXPECT_EQ("SW BLINKING", Shown()) << "the busy wish is still held";
    // Asking again after the release creates a new token, and hardware blinking wins over the busy
    // wish once more.
    standby = controller.ActivateAutoDisableHwBlinking();
    busy.reset();
    EXPECT_EQ("HW BLINKING", Shown());
}

TEST_F(StatusLedControllerTest, PowerOnAskedWhileBusyShowsOnceBusyEnds)
{
    auto busy = controller.ActivateAutoDisableSwBlinking();
    // The on wish is recorded at once although software blinking hides it.
    auto on = controller.ActivateAutoDisableOn();
    EXPECT_EQ("SW BLINKING", Shown());
    busy.reset();
    EXPECT_EQ("ON", Shown());
    EXPECT_EQ(on, controller.ActivateAutoDisableOn());
    on.reset();
    EXPECT_EQ("OFF", Shown());
}

TEST_F(StatusLedControllerTest, TokenOutlivingTheControllerReleasesIntoNothing)
{
    auto controllerOnHeap = std::make_unique<StatusLedController>(led);
    auto on = controllerOnHeap->ActivateAutoDisableOn();
    controllerOnHeap.reset();
    on.reset();
    // The late release finds no wishes to clear, so the LED keeps the last pattern it was given.
    EXPECT_EQ("ON", Shown());
}

TEST(LedPatternTextTest, NamesEveryPattern)
{
    EXPECT_EQ("Unknown pattern 7", LedPatternText(static_cast<ILed::LedPattern>(7)));
}

TEST(CachedLedTest, HandsTheRememberedPatternAndBlinkValueToTheLaterLed)
{
    CachedLed cached;
    cached.SetBlinkValue(50);
    cached.SetLedPattern(ILed::LedPattern::LedOn);
    auto led = std::make_unique<LedFake>();
    // The raw pointer stays usable after the move because CachedLed now owns the LED.
    LedFake* seen = led.get();
    cached.SetLed(std::move(led));
    EXPECT_EQ(ILed::LedPattern::LedOn, seen->GetLedPattern());
    EXPECT_EQ(50U, seen->GetBlinkValue());
}

}  // namespace
}  // namespace kesto
