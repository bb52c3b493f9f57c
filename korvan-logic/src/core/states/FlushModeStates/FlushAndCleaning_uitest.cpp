/*
 * Drives the flush and cleaning modes from the menu to their end on the operator UI, with a
 * recording blower head. A test sets cycles and durations in the configuration, touches its way
 * into a mode, advances the loop's time and then compares blower commands, screen texts and report
 * entries. Commands pile up in the head, so a test that flushes more than once has to clear them
 * in between. A second fixture repeats both modes per language and saves screenshots.
 */
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/states/OperatorStatesUiFixture.h"
#include "kesto-power/StatusLedController.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;

// A powered head that notes every blower command.
class BlowerHead : public FakeHeadController {
public:
    BlowerHead() { power->state = SimpleHeadPowerStateId::Ready; }
    kesto::ErrorCode StartBlower(unsigned rpm) override
    {
        calls.push_back("start " + std::to_string(rpm));
        blowing = true;
        return kesto::kNoError;
    }
    kesto::ErrorCode StopBlower() override
    {
        calls.push_back("stop");
        // Cleared even when stopCode reports a failure, so a test of a failing stop must look at
        // the domain and not at this flag.
        blowing = false;
        return stopCode;
    }

    std::vector<std::string> calls;
    bool blowing = false;
    kesto::ErrorCode stopCode = kesto::kNoError;
};

class ServiceModesUiTest : public OperatorStatesUiTest {
protected:
    void SetUp() override
    {
        OperatorStatesUiTest::SetUp();
        SetSetting<int>("OperatorAccess", 0);
        Flush(2, 1, 1);
        configurationFile->GetJson()["CleaningMode"]["TimerDuration"] = 2U;
        // Puts the screen on the loop's clock, so that shown times move with the loop. The lambda
        // holds a plain pointer and does not keep the loop alive.
        window->GetScreen()->SetMonotonicClock([loop = mainloop.get()] { return loop->GetMonotonicSeconds(); });
    }
    std::shared_ptr<FakeHeadController> CreateHead() override
    {
        blower = std::make_shared<BlowerHead>();
        return blower;
    }
    // Tests call this again after SetUp and see their own numbers take effect, so the mode has to
    // read the section when it is entered, not at start-up. Times are in seconds.
    void Flush(unsigned cycles, unsigned blowing, unsigned resting)
    {
        Json::Value& section = configurationFile->GetJson()["FlushMode"];
        section["NoOfCycles"] = cycles;
        section["BlowingTimeDuration"] = blowing;
        section["RestingTimeDuration"] = resting;
    }
    void Menu()
    {
        controller->ChangeToDomainMenuScreen();
        Settle();
    }
    void FlushFromMenu()
    {
        Menu();
        Touch("MenuScreen", 230, 170);   // "Switch to Submenu"
        Touch("SubMenuScreen", 230, 100);  // "Flush Mode"
    }
    void PowerButton()
    {
        controller->OnPowerButtonPressed();
        Settle();
    }
    // Advances a quarter second at a time until the menu is back, at most limit.
    bool AdvanceUntilMenu(std::chrono::seconds limit)
    {
        // The domain is checked before each step and once more after the loop, so arriving on the
        // last step still counts. A limit of 10 s allows 40 steps.
        for (auto spent = 0ms; Domain() != "MenuScreen" && spent < limit; spent += 250ms) {
            Advance(250ms);
        }
        return Domain() == "MenuScreen";
    }
    // A flush that ends by itself or by a stop adds its duration here; one cut off by an error
    // adds nothing, which the error tests check.
    std::vector<std::string> FlushStopped()
    {
        std::vector<report::IReportStore::Entry> entries;
        report->GetEntries(entries, true, 0, 0);
        std::vector<std::string> parameters;
        for (const auto& entry : entries) {
            if (entry.message == "Flush stopped") {
                parameters.push_back(entry.parameter);
            }
        }
        return parameters;
    }
    bool Busy() const { return statusLed->IsSwBlinkingRequested(); }

    std::shared_ptr<BlowerHead> blower;
};

TEST_F(ServiceModesUiTest, TwoFlushCyclesBlowTwiceRestOnceAndReturnToTheMenu)
{
    FlushFromMenu();
    ASSERT_EQ(State(), "FlushMode");
    EXPECT_TRUE(Busy());
    EXPECT_EQ(blower->calls, std::vector<std::string>{"start 5000"});
    EXPECT_NE(Svg("FlushScreen").find("TIME SINCE START"), std::string::npos);
    EXPECT_EQ(CountRows("5|Flush started"), 1);

    ASSERT_TRUE(AdvanceUntilMenu(10s));
    EXPECT_EQ(blower->calls, (std::vector<std::string>{"start 5000", "stop", "start 5000", "stop"}));
    // Blow 1 s, rest 1 s, blow 1 s: no rest follows the last cycle, so the duration is 3 s and not
    // 4 s.
    EXPECT_EQ(FlushStopped(), std::vector<std::string>{"Duration:00:03"});
    EXPECT_FALSE(Busy());
}

TEST_F(ServiceModesUiTest, AStopEndsTheFlushAtTheNextTickAndCommandsOnlyARunningBlower)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds into;
        std::vector<std::string> calls;
    };
    // With 2 s each, 1 s lies in the first blow and 3 s in the first rest, which lasts from 2 s to
    // 4 s. During the rest the blower already stands, so the stop request must not add a second
    // "stop".
    Flush(5, 2, 2);
    for (const auto& c : {Case{"while blowing", 1s, {"start 5000", "stop"}},
                          Case{"while resting", 3s, {"start 5000", "stop"}}}) {
        SCOPED_TRACE(c.name);
        blower->calls.clear();
        const auto before = FlushStopped().size();
        FlushFromMenu();
        Advance(c.into);
        ASSERT_EQ(State(), "FlushMode");
        PowerButton();
        // A second press before the tick must neither leave early nor end the flush twice; the
        // entry count below would show it.
        PowerButton();
        EXPECT_EQ(State(), "FlushMode");
        Advance(250ms);
        EXPECT_EQ(Domain(), "MenuScreen");
        EXPECT_EQ(blower->calls, c.calls);
        ASSERT_EQ(FlushStopped().size(), before + 1);
    }
}

TEST_F(ServiceModesUiTest, NoCyclesStopsTheBlowerAtTheFirstTick)
{
    Flush(0, 10, 10);
    FlushFromMenu();
    // The blower starts on entry even with no cycle to do, so the first tick has to stop it again.
    Advance(250ms);
    EXPECT_EQ(Domain(), "MenuScreen");
    EXPECT_EQ(blower->calls, (std::vector<std::string>{"start 5000", "stop"}));
    EXPECT_EQ(FlushStopped(), std::vector<std::string>{"Duration:00:00"});
}

// An error that takes the instrument away mid-flush must not leave the blower
// running behind the error screen.
TEST_F(ServiceModesUiTest, AnErrorDuringTheFlushLeavesTheBlowerOff)
{
    FlushFromMenu();
    Advance(500ms);
    ASSERT_TRUE(blower->blowing);
    controller->OnError(static_cast<kesto::ErrorCode>(-1));
    Settle();
    EXPECT_EQ(Domain(), "Error");
    EXPECT_FALSE(blower->blowing);
    EXPECT_TRUE(FlushStopped().empty());
    EXPECT_FALSE(Busy());
}

TEST_F(ServiceModesUiTest, AHeadExceptionDuringTheFlushLeavesTheBlowerOff)
{
    FlushFromMenu();
    Advance(500ms);
    controller->OnHeadError(gas::Exception{});
    Settle();
    EXPECT_NE(Domain(), "FlushModeState");
    EXPECT_FALSE(blower->blowing);
    EXPECT_TRUE(FlushStopped().empty());
}

TEST_F(ServiceModesUiTest, ABlowerThatWillNotStopIsAnError)
{
    Flush(1, 1, 1);
    blower->stopCode = static_cast<kesto::ErrorCode>(-82047);
    FlushFromMenu();
    // The stop falls due after 1 s of blowing; the extra quarter second covers the tick that sends
    // it.
    Advance(1250ms);
    EXPECT_EQ(Domain(), "Error");
    EXPECT_TRUE(FlushStopped().empty());
}

TEST_F(ServiceModesUiTest, CleaningCountsDownUntouchedByThePowerButtonAndAuditsStartAndEnd)
{
    Menu();
    Touch("MenuScreen", 230, 40);  // "Clean Mode"
    ASSERT_EQ(State(), "CleaningMode");
    EXPECT_NE(Svg("ProgressScreen").find("DEVICE CLEANING"), std::string::npos);
    EXPECT_NE(Svg("ProgressScreen").find("0:02"), std::string::npos);
    EXPECT_EQ(CountRows("5|Cleaning mode started"), 1);
    // Under way, its end is kept: a stop now is told at the next start.
    const std::string kept = report->GetProcedurePath(report::IReportStore::Procedure::kCleaning);
    EXPECT_TRUE(std::filesystem::exists(kept));
    PowerButton();
    // One of the two seconds passes, so a press that ended or reset the countdown would show as a
    // missing 0:01.
    Advance(1s);
    EXPECT_EQ(State(), "CleaningMode");
    EXPECT_NE(Svg("ProgressScreen").find("0:01"), std::string::npos);
    EXPECT_EQ(CountRows("5|Cleaning mode ended"), 0);
    ASSERT_TRUE(AdvanceUntilMenu(2s));
    EXPECT_EQ(CountRows("5|Cleaning mode ended"), 1);
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_TRUE(blower->calls.empty());
}

class ServiceModeScreensUiTest : public ServiceModesUiTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        ServiceModesUiTest::SetUp();
        // gettext ignores LANGUAGE in the plain C locale, so the message locale has to be a
        // different one.
        std::setlocale(LC_MESSAGES, "C.UTF-8");
        setenv("LANGUAGE", GetParam(), 1);
    }
    void TearDown() override
    {
        ServiceModesUiTest::TearDown();
        // Environment and locale belong to the whole process; left set, they would reach later
        // tests.
        unsetenv("LANGUAGE");
        std::setlocale(LC_MESSAGES, "C");
    }
    void Shot(const std::string& screen, const std::string& name)
    {
        // A text that still starts with the _( marker was not replaced on the screen.
        EXPECT_EQ(Svg(screen).find(">_("), std::string::npos) << name;
        local_ui::testing::SaveScreenshot(*window, name + "-" + GetParam());
    }
};

TEST_P(ServiceModeScreensUiTest, FlushAndCleaningScreensAreTranslated)
{
    Flush(100, 100, 100);
    FlushFromMenu();
    // Still within the first blow of 100 s, so the picture shows a flush under way.
    Advance(75s);
    Shot("FlushScreen", "Flush");
    PowerButton();
    Advance(250ms);
    Touch("MenuScreen", 230, 40);
    Advance(1s);
    Shot("ProgressScreen", "Cleaning");
}

INSTANTIATE_TEST_SUITE_P(Languages, ServiceModeScreensUiTest, ::testing::Values("en_US", "de_DE"));

}  // namespace
}  // namespace korvan::core::testing
