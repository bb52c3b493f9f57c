/*
 * Checks the backlight values, the timed dimming and the panel switching, using device files in a
 * temporary directory and a main loop whose time moves only when a test advances it. The fixture
 * gives the manager a configuration that tests can still change after the manager is built. Most
 * expectations compare the brightness file with 1 plus 7 times the fraction, cut to a whole
 * number. A last test covers a DisplayController with switching disabled.
 */
#include "korvan-logic/device/DisplayManager.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/Settings.h"

namespace korvan {
namespace {

using namespace std::chrono_literals;
using kesto::testing::LogCapture;

// Keeps the calls in order, so a test can check the sequence as well as the number.
class RecordingPanel : public IDisplayPower {
public:
    void TurnOnLcd() override { calls.push_back("on"); }
    void TurnOffLcd() override { calls.push_back("off"); }
    std::vector<std::string> calls;
};

// A backlight whose maximum is 7, in a temporary tree.
class DisplayManagerTest : public ::testing::Test {
protected:
    DisplayManagerTest()
    {
        dir.WriteFile("max_brightness", "7\n");
        dir.WriteFile("brightness", "0");
        auto config = std::make_shared<kesto::JsonFile>(nullptr);
        config->GetJson()["DisplayController"]["MaxBrightnessDevicePath"] = dir / "max_brightness";
        config->GetJson()["DisplayController"]["BrightnessDevicePath"] = dir / "brightness";
        // Kept so that tests can change the JSON behind configurations later, as SetDimmTime does.
        configFile = config;
        configurations = std::make_shared<settings::Configurations>(config);
        // Each call makes a separate JSON object, so the four files given to Settings share no
        // content.
        auto file = [] { return std::make_shared<kesto::JsonFile>(nullptr); };
        settings = std::make_shared<Settings>(mainloop, file(), file(), file(), file(),
                                              std::make_shared<report::RecordingAudittrailWriter>(), nullptr);
    }

    std::shared_ptr<DisplayManager> Make()
    {
        return std::make_shared<DisplayManager>(panel, settings, configurations, mainloop);
    }
    std::string Brightness() const { return dir.ReadFile("brightness"); }
    void SetDimmTime(int seconds) { configFile->GetJson()["DimmTimeInSec"] = seconds; }

    // Ticks until the dimming has ended; -1 when it runs on beyond limit ticks.
    int TicksUntilIdle(DisplayManager& manager, int limit = 1000)
    {
        for (int ticks = 1; ticks <= limit; ++ticks) {
            // Equal to the tick interval the tests pass to StartDimming, so one pass of this loop
            // is one DimmTick.
            mainloop->Advance(25ms);
            if (manager.GetDimmingState() == DisplayManager::DimmingState::Idle) {
                return ticks;
            }
        }
        return -1;
    }

    kesto::testing::TempDir dir;
    std::shared_ptr<kesto::testing::VirtualTimeMainloop> mainloop =
        std::make_shared<kesto::testing::VirtualTimeMainloop>();
    std::shared_ptr<RecordingPanel> panel = std::make_shared<RecordingPanel>();
    std::shared_ptr<kesto::JsonFile> configFile;
    std::shared_ptr<settings::Configurations> configurations;
    std::shared_ptr<Settings> settings;
};

// Fraction 0.5 gives 4.5 and is written as 4, which shows that the value is cut and not rounded.
// Fraction 1.5 gives 11.5 and is held at the maximum.
TEST_F(DisplayManagerTest, BacklightValueIsOnePlusMaximumTimesFractionCapped)
{
    const auto manager = Make();
    const std::vector<std::pair<float, std::string>> cases{
        {0.6F, "5"}, {0.5F, "4"}, {1.0F, "7"}, {0.0F, "1"}, {1.5F, "7"}, {-3.0F, "0"}};
    for (const auto& [fraction, expected] : cases) {
        EXPECT_TRUE(manager->SetBacklight(fraction));
        EXPECT_EQ(Brightness(), expected) << "fraction " << fraction;
    }
    // Changed after Make(), so this also shows that the normal brightness is looked up at the time
    // of the call.
    settings->GetSettingsRepository()->GetSettings().SetValue<float>("DisplayBrightness", 1.0F);
    EXPECT_TRUE(manager->SetNormalBacklight());
    EXPECT_EQ(Brightness(), "7");
}

TEST_F(DisplayManagerTest, MissingFilesFailUntilTheyExist)
{
    std::filesystem::remove(dir / "max_brightness");
    LogCapture log;
    const auto manager = Make();
    EXPECT_FALSE(manager->SetBacklight(0.6F));
    // Two attempts: one in the constructor and one in SetBacklight, which tries again because no
    // maximum is known.
    EXPECT_EQ(log.Count("Could not open device path: " + (dir / "max_brightness")), 2);
    dir.WriteFile("max_brightness", "7");
    EXPECT_TRUE(manager->SetBacklight(0.6F)) << "the maximum is read again";
    EXPECT_EQ(Brightness(), "5");

    // The maximum is known by now, so this failure comes from the brightness file alone. The new
    // path takes effect without a new manager.
    configFile->GetJson()["DisplayController"]["BrightnessDevicePath"] = dir / "missing/brightness";
    EXPECT_FALSE(manager->SetBacklight(0.6F));
    EXPECT_TRUE(log.Contains("Could not open device path: " + (dir / "missing/brightness")));
}

TEST_F(DisplayManagerTest, DimmingGoesDownInTicksToOneAndCallsBackOnce)
{
    const auto manager = Make();
    int dimmed = 0;
    manager->StartDimming([&dimmed] { ++dimmed; }, 25ms);
    // One step of 0.005 leaves 0.595, and 1 + 7 * 0.595 = 5.165 is written as 5.
    mainloop->Advance(25ms);
    EXPECT_EQ(Brightness(), "5") << "first step from 0.6";

    LogCapture log;
    int second = 0;
    manager->StartDimming([&second] { ++second; }, 25ms);
    EXPECT_TRUE(log.Contains("Cannot dimm display multiple times"));

    // The 1 stands for the tick already spent above, since the helper counts only its own.
    const int ticks = 1 + TicksUntilIdle(*manager);
    // 3 s of 25 ms ticks; float steps may need one more to reach 0.
    EXPECT_GE(ticks, 120);
    EXPECT_LE(ticks, 121);
    // The dimming ends at fraction 0, which is written as 1 and not 0.
    EXPECT_EQ(Brightness(), "1");
    EXPECT_EQ(dimmed, 1);
    EXPECT_EQ(second, 0) << "the refused request keeps the first callback";
    // Time for 40 more ticks; a timer still running would bring a second callback.
    mainloop->Advance(1s);
    EXPECT_EQ(dimmed, 1) << "the timer has stopped";
}

TEST_F(DisplayManagerTest, NormalBacklightDuringDimmingRestoresAtTheNextTickWithoutCallback)
{
    const auto manager = Make();
    int dimmed = 0;
    manager->StartDimming([&dimmed] { ++dimmed; }, 25ms);
    // Forty ticks of 0.005 take 0.6 down to 0.4, and 1 + 7 * 0.4 = 3.8 is written as 3.
    mainloop->Advance(1s);
    EXPECT_EQ(Brightness(), "3");

    EXPECT_TRUE(manager->SetNormalBacklight());
    EXPECT_EQ(Brightness(), "3") << "nothing written at once";
    EXPECT_EQ(TicksUntilIdle(*manager), 1);
    EXPECT_EQ(Brightness(), "5");
    // Longer than a whole dimming of 3 s, so a timer that had survived the interruption would show
    // in the value or in the callback count.
    mainloop->Advance(5s);
    EXPECT_EQ(Brightness(), "5");
    EXPECT_EQ(dimmed, 0);

    // Idle again: the normal backlight is written at once.
    manager->SetBacklight(0.0F);
    // The line before wrote fraction 0, so reading 5 without any advance of time proves an
    // immediate write.
    EXPECT_TRUE(manager->SetNormalBacklight());
    EXPECT_EQ(Brightness(), "5");
}

TEST_F(DisplayManagerTest, InterruptThenStartBeginsAFreshDimming)
{
    const auto manager = Make();
    int first = 0;
    int second = 0;
    manager->StartDimming([&first] { ++first; }, 25ms);
    // Twenty ticks bring the brightness to about 0.5. Going on from there, the next tick would
    // write 4; the 5 expected below is possible only from a fresh start at 0.6.
    mainloop->Advance(500ms);
    manager->Interrupt();
    manager->StartDimming([&second] { ++second; }, 25ms);
    mainloop->Advance(25ms);
    EXPECT_EQ(Brightness(), "5") << "started again from the normal brightness";
    // A full dimming takes about 120 ticks, so more than 100 left means that the step and the
    // duration were computed anew.
    EXPECT_GT(TicksUntilIdle(*manager), 100);
    // The first dimming was interrupted, so its callback must stay silent even though the second
    // one finishes.
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST_F(DisplayManagerTest, DimmTimeBelowOneTickEndsAtTheFirstTick)
{
    const auto manager = Make();
    // Both times give no whole tick, so the step is infinite and a single tick ends the dimming,
    // callback included. The second round also shows that a finished dimming allows another on the
    // same manager.
    for (const int seconds : {0, -5}) {
        SetDimmTime(seconds);
        int dimmed = 0;
        manager->StartDimming([&dimmed] { ++dimmed; }, 25ms);
        EXPECT_EQ(TicksUntilIdle(*manager), 1) << seconds << " s";
        EXPECT_EQ(dimmed, 1);
        EXPECT_EQ(Brightness(), "1");
    }
}

TEST_F(DisplayManagerTest, PanelSwitchingGoesToTheDisplayPower)
{
    const auto manager = Make();
    manager->SetLcdOn(false);
    manager->SetLcdOn(true);
    EXPECT_EQ(panel->calls, (std::vector<std::string>{"off", "on"}));
}

// SetEnabled is not called, so this relies on switching being off by default and needs no X
// server.
TEST(DisplayController, DisabledSwitchingOnlyLogs)
{
    LogCapture log;
    DisplayController controller;
    controller.TurnOffLcd();
    controller.TurnOnLcd();
    EXPECT_TRUE(log.Contains("Display would be switched off."));
    EXPECT_TRUE(log.Contains("Display would be switched on."));
    EXPECT_FALSE(log.Contains("Could not open display!")) << "no X connection is tried";
}

}  // namespace
}  // namespace korvan
