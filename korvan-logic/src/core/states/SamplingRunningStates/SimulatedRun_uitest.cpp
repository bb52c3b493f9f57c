// A run through the composition root as it is built away from the instrument:
// simulated head, simulated power hardware, the real report store, the screen
// in a window, on virtual time.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "head_generated.h"
#include "kesto-power/IPowerManager.h"
#include "kesto-power/StatusLedController.h"
#include "kesto-utils/testing/FullMedium.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/gas/simulator/SimpleHeadCommandsSim.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "core/states/ServiceProgramFixture.h"

namespace korvan::testing {
namespace {

using namespace std::chrono_literals;

// A run is started straight from the program's start, with no menu in
// between and no REST server.
class SimulatedRunUiTest : public ServiceProgramFixture {
protected:
    void SetUp() override { StartProgram("{}", {.menu = false, .server = false}); }

    bool Shows(const std::string& text) const { return Progress().find(text) != std::string::npos; }
    bool Running() const { return Domain() == core::StateDomainSamplingRunning::kName; }
    std::string Progress() const { return Svg("ProgressScreen"); }

    // A run whose entries or record cannot be stored ends on the failure, never on
    // SUCCESS, and OK leads to the memory error.
    void RunOnAFullMedium(const std::string& fullFrom, bool blows)
    {
        const std::size_t blowerStarts = Audited("Blower started").size();
        auto record = std::make_unique<WritableSamplingStatus>();
        record->SetParameters(5s, 10.0F, std::make_shared<gas::CalibrationPoint>("STANDARD", 100.0F), 0s, 1);
        const std::shared_ptr<SamplingResultController> result = record->result;
        Controller().ChangeToDomainSamplingRunning(std::move(record));
        ASSERT_TRUE(AdvanceUntil([&] { return Running() && State() == fullFrom; }, 60s));
        kesto::testing::FullMedium full(4096);
        ASSERT_TRUE(full.IsActive());

        const auto resultsShown = [this] {
            if (State() == "RemovePetriDish") {
                Touch("RemovePetriScreen", 238, 184);
            }
            return State() == "ShowQRResults";
        };
        ASSERT_TRUE(AdvanceUntil(resultsShown, 120s)) << State();
        EXPECT_EQ(Audited("Blower started").size(), blowerStarts + (blows ? 1U : 0U));
        EXPECT_EQ(result->GetResult(), SamplingResult::FAILED);
        Advance(0s);
        EXPECT_TRUE(Shown("QRCodeScreen", "$[Failed]"));
        EXPECT_FALSE(Shown("QRCodeScreen", "$[Success]"));

        Controller().GetCurrentState()->OnWebConfirmDialog();
        Advance(0s);
        EXPECT_EQ(Domain(), "Error");
        EXPECT_NE(Svg("ErrorScreen").find("HAS NO MEMORY LEFT"), std::string::npos);
    }
};

TEST_F(SimulatedRunUiTest, ARunOnTheSimulatedHeadDelaysSamplesTenLitresAndSucceeds)
{
    auto record = std::make_unique<WritableSamplingStatus>();
    record->SetParameters(5s, 10.0F, std::make_shared<gas::CalibrationPoint>("STANDARD", 100.0F), 0s, 1);
    // The record travels on to the done domain after the run; it lives as long as that.
    const std::shared_ptr<SamplingResultController> result = record->result;
    Controller().ChangeToDomainSamplingRunning(std::move(record));
    Advance(0s);
    ASSERT_TRUE(Running());
    ASSERT_EQ(State(), "SamplingDelay");
    EXPECT_NE(Progress().find("DELAY"), std::string::npos);
    EXPECT_NE(Progress().find("00:05"), std::string::npos);
    EXPECT_NE(Progress().find("0:05"), std::string::npos);
    local_ui::testing::SaveScreenshot(window, "SimulatedRunDelay");
    const auto components = factory->GetAppComponents();
    EXPECT_TRUE(components->GetStatusLedController()->IsSwBlinkingRequested());
    EXPECT_TRUE(components->GetPowerManager()->IsSampling());

    ASSERT_TRUE(AdvanceUntil([this] { return Running() && State() == "SamplingProgress"; }, 60s));
    EXPECT_EQ(Audited("Start Sampling"), std::vector<std::string>{"STANDARD, 10 L, 5 s"});
    EXPECT_EQ(Audited("Blower started").size(), 1U);
    EXPECT_NE(Progress().find("SAMPLING"), std::string::npos);
    local_ui::testing::SaveScreenshot(window, "SimulatedRunSampling");

    kesto::Duration taken{0};
    ASSERT_TRUE(AdvanceUntil([this] { return !Running() || State() != "SamplingProgress"; }, 120s, &taken));
    EXPECT_EQ(result->GetResult(), SamplingResult::SUCCESS);
    // 10 L at 100 L/min, with the blower's ramp and the polling on top.
    EXPECT_GE(taken, 5s);
    EXPECT_LE(taken, 10s);

    // Leaving the run's domain ends the power manager's sampling state.
    Controller().ChangeToDomainAppStart();
    Advance(0s);
    EXPECT_FALSE(components->GetPowerManager()->IsSampling());
}

TEST_F(SimulatedRunUiTest, AnSqsRunWithAMissingLidWaitsTwiceAndEndsWithAWarning)
{
    auto record = std::make_unique<WritableSamplingStatus>();
    record->SetParameters(0s, 10.0F, std::make_shared<gas::CalibrationPoint>("STANDARD", 100.0F), 5s, 3);
    const std::shared_ptr<SamplingResultController> result = record->result;
    const auto warnings = record->warnings;
    Controller().ChangeToDomainSamplingRunning(std::move(record));
    ASSERT_TRUE(AdvanceUntil([this] { return Running() && State() == "SamplingProgress"; }, 30s));

    auto* head = dynamic_cast<gas::SimpleHeadCommandsSim*>(factory->GetAppComponents()->GetSimpleHeadCommands().get());
    ASSERT_NE(head, nullptr);
    head->SetException(gas::Exception{Head::ExceptionType::kLidNotDetected, {}, "lid", std::nullopt});
    ASSERT_TRUE(AdvanceUntil([this] { return Shown("ProgressScreen", "$[Lid]"); }, 10s));
    local_ui::testing::SaveScreenshot(window, "SimulatedRunLid");

    for (const char* waiting : {"1 / 3", "2 / 3"}) {
        SCOPED_TRACE(waiting);
        ASSERT_TRUE(AdvanceUntil([this] { return !Running() || State() == "SamplingSqsWait"; }, 60s));
        ASSERT_TRUE(Running());
        EXPECT_TRUE(Shows("SQS WAITING"));
        EXPECT_TRUE(Shows(waiting));
        ASSERT_TRUE(AdvanceUntil([this] { return !Running() || State() == "SamplingProgress"; }, 30s));
    }
    ASSERT_TRUE(AdvanceUntil([this] { return !Running() || State() != "SamplingProgress"; }, 60s));
    EXPECT_EQ(result->GetResult(), SamplingResult::SUCCESS_WITH_WARNING);
    EXPECT_EQ(warnings->count(Head::ExceptionType::kLidNotDetected), 1U);
    EXPECT_EQ(Audited("Start Sampling").size(), 3U);
}

// The medium filled up before the run began: the head never starts.
TEST_F(SimulatedRunUiTest, ARunOnAFullMediumFailsBeforeTheHeadStarts)
{
    RunOnAFullMedium("SamplingDelay", false);
}

// The medium fills up while the head blows: the run ends, but not as a success.
TEST_F(SimulatedRunUiTest, ARunWhoseMediumFillsUpMeanwhileEndsOnTheFailure)
{
    RunOnAFullMedium("SamplingProgress", true);
}

}  // namespace
}  // namespace korvan::testing
