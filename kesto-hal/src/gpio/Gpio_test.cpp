/*
 * Tests the in-memory lines in full, and of the hardware controller only what works without a GPIO
 * chip: its error texts and its single shared instance.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "kesto-hal/GpioFake.h"
#include "kesto-hal/GpioHw.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"

namespace kesto {
namespace {

// Requests a line and returns the error text. Exceptions other than std::runtime_error pass
// through and fail the test.
std::string ThrownText(IGpioController& controller, unsigned chip, unsigned line)
{
    try {
        controller.GenerateGpio(chip, line);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "nothing thrown";
}

TEST(GpioControllerHw, MissingChipThrowsEveryTime)
{
    testing::TempDir dir;
    // Chip 3 exists as a plain file while chip 7 is missing altogether, so two different causes
    // must lead to the same kind of error.
    dir.WriteFile("gpiochip3", "not a chip");
    GpioControllerHw controller(dir / "gpiochip");
    EXPECT_EQ(ThrownText(controller, 7, 1), "GPIO chip 7 could not be opened!");
    // The failed chip is not remembered: the next request tries again.
    EXPECT_EQ(ThrownText(controller, 7, 1), "GPIO chip 7 could not be opened!");
    EXPECT_EQ(ThrownText(controller, 3, 0), "GPIO chip 3 could not be opened!");
}

TEST(GpioControllerHw, MakerHoldsOneInstance)
{
    // Compares the shared pointers, so equality means the same object.
    EXPECT_EQ(GpioControllerHwMaker::GetInstance(), GpioControllerHwMaker::GetInstance());
    EXPECT_EQ(GpioControllerFakeMaker::GetInstance(), GpioControllerFakeMaker::GetInstance());
}

// Unlike the hardware controller, the fake accepts the same chip and line twice. Setting one
// object must leave the other at its initial low level.
TEST(GpioControllerFake, HandsOutIndependentLines)
{
    auto controller = GpioControllerFakeMaker::GetInstance();
    auto first = controller->GenerateGpio(2, 17);
    auto second = controller->GenerateGpio(2, 17);
    ASSERT_NE(first, second);
    EXPECT_EQ(std::static_pointer_cast<GpioFake>(first)->GetName(), "C2-L17");
    first->SetGpio(true);
    EXPECT_EQ(first->GetGpio(), true);
    EXPECT_EQ(second->GetGpio(), false);
}

TEST(GpioFake, ValueChangedSlotSeesChangesOnly)
{
    testing::LogCapture log;
    GpioFake line("C0-L22");
    std::vector<bool> seen;
    line.SetValueChangedCallback([&seen](bool level) { seen.push_back(level); });

    // Raises the level to high without a report, so the following false is a change, the first
    // true is another, and the second true is none.
    EXPECT_TRUE(line.SetToOutput(true));
    EXPECT_TRUE(log.Contains("GPIO C0-L22 set to output high."));
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(line.SetGpio(false));
    EXPECT_TRUE(line.SetGpio(true));
    EXPECT_TRUE(line.SetGpio(true));
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));

    EXPECT_TRUE(line.SetToInput());
    EXPECT_TRUE(log.Contains("GPIO C0-L22 set to input."));
    // Switching to input keeps the last level.
    EXPECT_EQ(line.GetGpio(), true);
    EXPECT_TRUE(line.GetGpio(nullptr));
    bool level = false;
    EXPECT_TRUE(line.GetGpio(&level));
    EXPECT_TRUE(level);
}

TEST(GpioFake, BlockedSlotIsNotCalled)
{
    GpioFake line("C1-L1");
    int calls = 0;
    sigc::slot<void(bool)> slot = [&calls](bool) { ++calls; };
    // Blocked before it is handed over; the copy held by the line is blocked as well.
    slot.block();
    line.SetValueChangedCallback(slot);
    line.SetGpio(true);
    EXPECT_EQ(calls, 0);
    // The level is stored even though nobody was told.
    EXPECT_EQ(line.GetGpio(), true);
}

}  // namespace
}  // namespace kesto
