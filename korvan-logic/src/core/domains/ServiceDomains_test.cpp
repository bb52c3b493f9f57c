/*
 * Drives the controller through flow calibration, time calibration, sampling and flush mode, and
 * checks what each leaves behind: domain, state, error code, audit entries, power calls, busy
 * light and tones. A test asks the controller or the current domain for a change, lets Run() carry
 * it out, then fetches the domain or state anew, since the earlier one may be gone. The fakes
 * belong to the fixture and outlive every controller built around them, so a test that starts over
 * with MakeController() also clears the recorded calls.
 */
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <json/json.h>

#include "../CoreTestSupport.h"
#include "kesto-utils/JsonFile.h"
#include "korvan-logic/Buzzer.h"
#include "korvan-logic/core/domains/StateDomainFlowCalibration.h"
#include "korvan-logic/core/domains/StateDomainFlushMode.h"
#include "korvan-logic/core/domains/StateDomainSamplingDone.h"
#include "korvan-logic/core/domains/StateDomainSamplingPrepare.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/core/domains/StateDomainTimeCalibration.h"
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateFlowCalibrationPreset.h"
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateRunFlowCalibration.h"
#include "korvan-logic/core/states/TimeCalibrationStates/AppStateRunTimeCalibration.h"
#include "korvan-logic/device/time/TimeCalibrationStatus.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/gas/calibration/CalibrationStatus.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "korvan-logic/settings/Configurations.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Point = std::shared_ptr<gas::CalibrationPoint>;

// The core fixture with an application configuration in memory and a buzzer
// whose tones are written into a pipe.
class DomainsTest : public CoreTest {
protected:
    DomainsTest()
    {
        int fds[2];
        // O_NONBLOCK makes a read on the empty pipe return -1 at once. With a blocking read end,
        // Sounded() would hang as long as the write end is open.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        events_ = fds[0];
        buzzer->GetBeeper().Attach(fds[1], kesto::Buzzer::BeepType::InputEvent);
        // An empty object leaves every key missing, so a test that does not call Configure()
        // itself runs on the defaults, such as 100 s and 0.25 percent for time calibration.
        Configure(Json::Value(Json::objectValue));
    }
    ~DomainsTest() override { ::close(events_); }

    // Rebuilds the components and the controller around this configuration.
    void Configure(const Json::Value& document)
    {
        // The file object gets no source and its JSON is set directly, so the document exists in
        // memory only.
        auto file = std::make_shared<kesto::JsonFile>(nullptr);
        file->GetJson() = document;
        configurations = std::make_shared<settings::Configurations>(file);
        AppComponents::Members members;
        members.mainloop = mainloop;
        // The device manager is carried over from the old components, so it has to be read before
        // components is replaced below. The other members are the fixture's own objects, which
        // lets a test go on checking the same fakes after a rebuild.
        members.deviceManager = components->GetDeviceManager();
        members.powerManager = powerManager;
        members.simpleHeadController = head;
        members.audittrailWriter = audit;
        members.inactivityTimer = timer;
        members.statusLedController = statusLed;
        members.buzzer = buzzer;
        members.configurations = configurations;
        components = std::make_shared<AppComponents>(std::move(members));
        // This comes last so that the controller is made when the new components are in place.
        // Tests configure before they change domain, as the new controller knows nothing of the
        // old one's progress.
        MakeController();
    }

    // Tone values since the last call; 0 is silence.
    std::vector<int> Sounded()
    {
        std::vector<int> values;
        struct input_event event {};
        // Only whole events count: an empty pipe (-1), a closed one (0) or a partial read ends the
        // loop. Reading also drains the pipe, so no tone is reported twice.
        while (::read(events_, &event, sizeof(event)) == static_cast<ssize_t>(sizeof(event))) {
            values.push_back(event.value);
        }
        return values;
    }

    // The cast to a reference throws std::bad_cast when another domain is current, so a wrong
    // domain fails the test here. The result must not be kept across a Run() that changes the
    // domain.
    StateDomainFlowCalibration& Flow()
    {
        return dynamic_cast<StateDomainFlowCalibration&>(controller->GetCurrentDomain());
    }
    // Gives null when the current state is not the preset state, so a wrong state shows up as a
    // failed comparison and not as a crash.
    Point CurrentPresetPoint()
    {
        auto preset = std::dynamic_pointer_cast<AppStateFlowCalibrationPreset>(controller->GetCurrentState());
        return preset ? preset->GetCalibrationPoint() : nullptr;
    }

    // The initialiser runs before the constructor body, which already attaches the pipe to this
    // buzzer, and after the base class has set up mainloop.
    std::shared_ptr<Buzzer> buzzer = std::make_shared<Buzzer>(mainloop);
    std::shared_ptr<settings::Configurations> configurations;
    // Read end of the tone pipe, closed by the destructor; the write end is handed to the beeper.
    int events_ = -1;
};

// The points go in as B 50, A 100, A 28.3 and must come out as A 28.3, A 100, B 50: text first,
// then flow within the same text.
TEST_F(DomainsTest, CalibrationPointsAreVisitedInSortedOrderAndOnlyTheFirstIsMarked)
{
    const Point b50 = std::make_shared<gas::CalibrationPoint>("B", 50.0F);
    const Point a100 = std::make_shared<gas::CalibrationPoint>("A", 100.0F);
    const Point a28 = std::make_shared<gas::CalibrationPoint>("A", 28.3F);
    head->power->state = SimpleHeadPowerStateId::Ready;
    controller->ChangeToDomainFlowCalibration(1, true, {b50, a100, a28});
    Run();
    ASSERT_EQ(controller->GetCurrentDomainName(), "FlowCalibration");

    std::vector<Point> visited;
    // Each pass takes one point from preset to run. The exit test sits before the step to the next
    // point, so after three passes the domain still stands on B 50, as the check past the end
    // needs. A wrong state ends the test through ASSERT_EQ, so the loop cannot spin on it.
    for (;;) {
        visited.push_back(CurrentPresetPoint());
        Flow().ChangeToStateRunFlowCalibration();
        Run();
        ASSERT_EQ(CurrentStateName(), "RunCalibration");
        auto calibrating = std::dynamic_pointer_cast<AppStateRunFlowCalibration>(controller->GetCurrentState());
        // Shared pointers compare by address: the run state must hold the very object that the
        // preset state showed, not an equal copy.
        EXPECT_EQ(calibrating->GetCalibrationPoint(), visited.back());
        if (Flow().IsLastCalibrationPoint()) {
            break;
        }
        Flow().StartCalibratingNextCalibrationPoint();
        Run();
    }
    EXPECT_THAT(visited, ElementsAre(a28, a100, b50));
    // The mark follows the sorted order: a28 was passed in last but is visited first.
    EXPECT_TRUE(a28->IsFirstCalibrationPoint());
    EXPECT_FALSE(a100->IsFirstCalibrationPoint());
    EXPECT_FALSE(b50->IsFirstCalibrationPoint());

    // Past the last point the run ends in the error domain.
    Flow().StartCalibratingNextCalibrationPoint();
    EXPECT_TRUE(log.Contains("No more calibration points available"));
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error");
    EXPECT_EQ(controller->GetErrorCode(), -74957);
}

TEST_F(DomainsTest, LidTextsCompareByteByByteAndAPrefixComesFirst)
{
    const Point lower = std::make_shared<gas::CalibrationPoint>("a", 10.0F);
    const Point longer = std::make_shared<gas::CalibrationPoint>("AB", 10.0F);
    const Point prefix = std::make_shared<gas::CalibrationPoint>("A", 90.0F);
    const Point upper = std::make_shared<gas::CalibrationPoint>("B", 10.0F);
    // The byte 0xC3 is 195 unsigned but -61 as a signed char, so a signed comparison would wrongly
    // put this text before all the others.
    const Point high = std::make_shared<gas::CalibrationPoint>("\xC3\x84", 10.0F);  // above ASCII
    controller->ChangeToDomainFlowCalibration(0, false, {high, lower, upper, longer, prefix});
    Run();
    // The first bytes rise from 0x41 for "A" and "AB" through 0x42 and 0x61 to 0xC3. "A" leads
    // although its flow is 90 and that of "AB" is 10, because flow counts only between equal
    // texts.
    EXPECT_THAT(Flow().GetCalibrationPoints(), ElementsAre(prefix, longer, upper, lower, high));
    EXPECT_EQ(CurrentPresetPoint(), prefix);
}

TEST_F(DomainsTest, FlowCalibrationRunIsAuditedSilencesWarningsAndHoldsCalibration)
{
    Json::Value document;
    // Only 0x03 of this value is expected in the statuses; the 0x1200 part must be dropped. The
    // tolerances are given in percent but stored as fractions, so 2.0 becomes 0.02 and 4.0 becomes
    // 0.04.
    document["SimpleHeadController"]["OperationMode"] = 0x1203;
    document["SimpleHeadController"]["FlowCalibration"]["LowFlowToleranceInPercent"] = 2.0;
    document["SimpleHeadController"]["FlowCalibration"]["HighFlowToleranceInPercent"] = 4.0;
    Configure(document);
    const Point point = std::make_shared<gas::CalibrationPoint>("A", 50.0F);
    // The same point three times is not merged: it yields three calibration and three adjustment
    // statuses.
    controller->ChangeToDomainFlowCalibration(0, false, {point, point, point});
    Run();

    // The size is asserted first because the next lines index entry 0.
    ASSERT_EQ(audit->Entries().size(), 1U);
    EXPECT_EQ(audit->Entries()[0].category, 7);
    EXPECT_EQ(audit->Entries()[0].message, "Start calibration routine");
    EXPECT_TRUE(head->detectionWarningsSuppressed);
    EXPECT_THAT(powerManager->calls, ElementsAre("StartCalibration"));
    // Without this assertion an empty list would let the loop below pass without checking
    // anything.
    ASSERT_EQ(Flow().GetCalibrationStatuses().size(), 3U);
    EXPECT_EQ(Flow().GetAdjustmentStatuses().size(), 3U);
    for (const auto& status : Flow().GetCalibrationStatuses()) {
        EXPECT_EQ(status->GetOperationMode(), 0x03);
        EXPECT_FLOAT_EQ(status->GetLowFlowTolerance(), 0.02F);
        EXPECT_FLOAT_EQ(status->GetHighFlowTolerance(), 0.04F);
    }

    // Leaving the domain, here by way of the menu, must undo both effects of entering it: the
    // power manager's calibration and the suppressed warnings.
    controller->ChangeToDomainMenuScreen();
    Run();
    EXPECT_THAT(powerManager->calls, ElementsAre("StartCalibration", "EndCalibration"));
    EXPECT_FALSE(head->detectionWarningsSuppressed);
}

TEST_F(DomainsTest, OnePointGoesFromCalibrationStraightToTheFinish)
{
    head->power->state = SimpleHeadPowerStateId::Ready;
    controller->ChangeToDomainFlowCalibration(1, true, {std::make_shared<gas::CalibrationPoint>("A", 50.0F)});
    Run();
    // With one entry the first point is also the last, so the run may finish without a call to
    // StartCalibratingNextCalibrationPoint().
    EXPECT_TRUE(Flow().IsLastCalibrationPoint());
    Flow().SetCalibrationStatus(1);
    Flow().ChangeToStateFlowCalibrationFinished();
    Run();
    // A head without its information gives no certificate: the run does not
    // stay "running" but ends in the error domain.
    EXPECT_TRUE(log.Contains("Failed to get device information from head"));
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error");
    EXPECT_EQ(controller->GetErrorCode(), -74957);
}

TEST_F(DomainsTest, FlowCalibrationFailuresGoToTheErrorDomain)
{
    // An empty list fails before the power manager is asked and before the start is audited,
    // unlike the refusal tested further down, which has its own error code.
    controller->ChangeToDomainFlowCalibration(0, false, {});
    Run();
    EXPECT_TRUE(log.Contains("No calibration points available"));
    EXPECT_EQ(controller->GetErrorCode(), -74957);
    ASSERT_EQ(audit->Entries().size(), 1U) << "only the error state's entry";
    EXPECT_THAT(powerManager->calls, ElementsAre("EndCalibration")) << "no start, but the exit ends calibration";
    EXPECT_FALSE(head->detectionWarningsSuppressed);

    // Starts over with a new controller. Calls and audit entries are cleared because the fakes
    // still hold those of the first half; without that, the audit count below would be 3 instead
    // of 2.
    MakeController();
    powerManager->calls.clear();
    audit->Clear();
    powerManager->acceptCalibration = false;
    controller->ChangeToDomainFlowCalibration(0, false, {std::make_shared<gas::CalibrationPoint>("A", 50.0F)});
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error");
    EXPECT_EQ(controller->GetErrorCode(), -11391);
    ASSERT_EQ(audit->Entries().size(), 2U) << "the start is audited before the refusal, then the error";
    EXPECT_THAT(powerManager->calls, ElementsAre("StartCalibration", "EndCalibration"));
    EXPECT_FALSE(head->detectionWarningsSuppressed);
}

TEST_F(DomainsTest, SamplingRecordTravelsPrepareRunningDoneOnceWithPowerAndBusyInOrder)
{
    int destroyed = 0;
    controller->ChangeToDomainSamplingPrepare();
    Run();
    auto& prepare = dynamic_cast<StateDomainSamplingPrepare&>(controller->GetCurrentDomain());
    // The test's own record stands in for the one the prepare domain made.
    const_cast<std::unique_ptr<WritableSamplingStatus>&>(prepare.GetStatus()) =
        std::make_unique<CountedRecord>(&destroyed);
    // The bare address is kept only for comparison. Finding it again in the later domains proves
    // that the one record was moved along and not copied.
    const WritableSamplingStatus* record = prepare.GetStatus().get();
    EXPECT_FALSE(statusLed->IsSwBlinkingRequested());

    prepare.ChangeToDomainSamplingRunning();
    // The record leaves the domain within the call, before Run(), which is why a repeated call
    // finds nothing to hand over.
    EXPECT_EQ(prepare.GetStatus(), nullptr);
    prepare.ChangeToDomainSamplingRunning();  // a second call passes nothing on
    Run();
    auto& running = dynamic_cast<StateDomainSamplingRunning&>(controller->GetCurrentDomain());
    EXPECT_EQ(running.GetName(), "SamplingRunning");
    EXPECT_EQ(running.GetStatus().get(), record);
    EXPECT_THAT(powerManager->calls, ElementsAre("StartSampling"));
    EXPECT_TRUE(statusLed->IsSwBlinkingRequested());
    EXPECT_EQ(CurrentStateName(), "SamplingDelay");

    running.ChangeToDomainSamplingDone();
    EXPECT_EQ(running.GetStatus(), nullptr);
    Run();
    auto& done = dynamic_cast<StateDomainSamplingDone&>(controller->GetCurrentDomain());
    EXPECT_EQ(done.GetStatus().get(), record);
    EXPECT_THAT(powerManager->calls, ElementsAre("StartSampling", "EndSampling"));
    EXPECT_FALSE(statusLed->IsSwBlinkingRequested()) << "released with the running domain";
    // Two handovers have taken place and the record is still alive; it dies only when the done
    // domain is left.
    EXPECT_EQ(destroyed, 0);

    controller->ChangeToDomainMenuScreen();
    Run();
    EXPECT_EQ(destroyed, 1);
    // Sampling power was ended on leaving the running domain, so leaving the done domain must not
    // end it a second time.
    EXPECT_THAT(powerManager->calls, ElementsAre("StartSampling", "EndSampling"));
}

TEST_F(DomainsTest, WebRunTakesThePendingRecordIntoTheNonInteractiveTwin)
{
    int destroyed = 0;
    // The record is first parked under the name of the target domain, because the change call on
    // the next line takes no record of its own.
    controller->RequestSamplingDomain("SamplingRunningNonInteractive", std::make_unique<CountedRecord>(&destroyed));
    controller->ChangeToDomainSamplingRunningNonInteractive();
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "SamplingRunningNonInteractive");
    EXPECT_TRUE(statusLed->IsSwBlinkingRequested());
    EXPECT_FALSE(controller->IsBusy()) << "a web run counts as busy only while the head runs";
    // The cast works for the twin too, so both kinds of run share the class
    // StateDomainSamplingRunning and differ here in the name and in the done domain they lead to.
    auto& running = dynamic_cast<StateDomainSamplingRunning&>(controller->GetCurrentDomain());
    running.ChangeToDomainSamplingDoneNonInteractive();
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "SamplingDoneNonInteractive");
    controller->ChangeToDomainMenuScreen();
    Run();
    EXPECT_EQ(destroyed, 1);
}

TEST_F(DomainsTest, SamplingSoundsFollowTheBuzzerConfiguration)
{
    Json::Value warning(Json::arrayValue);
    // The first element fixes the list's type as a pair of ints, which lets the others be plain
    // braces. A step of 0 Hz is a pause: 200 ms tone, 100 ms silence, 200 ms tone.
    for (const auto& [hz, ms] : {std::pair{880, 200}, {0, 100}, {880, 200}}) {
        Json::Value step;
        step["Hz"] = hz;
        step["ms"] = ms;
        warning.append(step);
    }
    Json::Value document;
    document["Buzzer"]["SamplingWarning"] = warning;
    // An empty list and a missing key differ: the empty one means no sound, while SamplingFailure,
    // left out here, falls back to the default tone.
    document["Buzzer"]["SamplingSuccess"] = Json::Value(Json::arrayValue);
    Configure(document);
    int destroyed = 0;
    controller->ChangeToDomainSamplingRunning(std::make_unique<CountedRecord>(&destroyed));
    Run();
    auto& running = dynamic_cast<StateDomainSamplingRunning&>(controller->GetCurrentDomain());

    running.PlaySamplingWarningSound();
    EXPECT_THAT(Sounded(), ElementsAre(880));
    // The test moves the time itself, so each step ends exactly on its mark: silence at 200 ms,
    // the second tone at 300 ms, the end at 500 ms.
    mainloop->Advance(200ms);
    EXPECT_THAT(Sounded(), ElementsAre(0));
    mainloop->Advance(100ms);
    EXPECT_THAT(Sounded(), ElementsAre(880));
    mainloop->Advance(200ms);
    EXPECT_THAT(Sounded(), ElementsAre(0));

    running.PlaySamplingSuccessSound();  // empty list: nothing sounds
    // A written silence is accepted as well as no event at all. The call also empties the pipe, so
    // the next check sees only the failure tone.
    for (int value : Sounded()) {
        EXPECT_EQ(value, 0);
    }

    running.PlaySamplingFailureSound();  // missing: 440 Hz for 4000 ms
    EXPECT_THAT(Sounded(), ElementsAre(440));
    // One millisecond short of the end nothing may change; the next one completes the 4000 ms and
    // brings the silence.
    mainloop->Advance(3999ms);
    EXPECT_TRUE(Sounded().empty());
    mainloop->Advance(1ms);
    EXPECT_THAT(Sounded(), ElementsAre(0));
}

TEST_F(DomainsTest, TimeCalibrationAsksTwiceAndOnlyTheSecondAnswerCounts)
{
    // A powered head: the run needs no head initialisation first.
    head->power->state = SimpleHeadPowerStateId::Ready;
    // The fake gives these answers in turn, one for each StartCalibration call. A refusal followed
    // by consent lets the run go on; the reverse order below ends in the error domain. Either way,
    // two starts are matched by a single end.
    powerManager->calibrationAnswers = {false, true};
    controller->ChangeToDomainTimeCalibration(0, "ntp.example");
    Run();
    EXPECT_EQ(CurrentStateName(), "RunTimeCalibration");
    auto& domain = dynamic_cast<StateDomainTimeCalibration&>(controller->GetCurrentDomain());
    EXPECT_EQ(domain.GetCalibrationStatus(), 1);
    // Nothing is configured here, so these are the defaults for duration and tolerance.
    EXPECT_EQ(domain.GetStatus().GetTargetDuration(), std::chrono::seconds(100));
    EXPECT_FLOAT_EQ(domain.GetStatus().GetTolerancePercent(), 0.25F);
    controller->ChangeToDomainMenuScreen();
    Run();
    EXPECT_THAT(powerManager->calls, ElementsAre("StartCalibration", "StartCalibration", "EndCalibration"));

    MakeController();
    powerManager->calls.clear();
    powerManager->calibrationAnswers = {true, false};
    controller->ChangeToDomainTimeCalibration(0, "ntp.example");
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error");
    EXPECT_EQ(controller->GetErrorCode(), -11391);
    EXPECT_THAT(powerManager->calls, ElementsAre("StartCalibration", "StartCalibration", "EndCalibration"));
}

// Each attempt of a measurement set may hold the loop for a head query and the
// server's time-out: the attempts and the pauses between them stay bounded.
TEST_F(DomainsTest, TimeCalibrationRetriesAreBounded)
{
    // Taken as they stand, 100000 retries with pauses of 600000 ms would wait for almost 700 days,
    // so both values must be cut down to the state's own limits.
    Json::Value document;
    document["TimeCalibration"]["RetryCount"] = 100000;
    document["TimeCalibration"]["RetryDelayInMs"] = 600000;
    Configure(document);
    head->power->state = SimpleHeadPowerStateId::Ready;
    controller->ChangeToDomainTimeCalibration(0, "ntp.example");
    Run();
    const auto state = std::dynamic_pointer_cast<AppStateRunTimeCalibration>(controller->GetCurrentState());
    // The cast gives null if the run state was not reached, and the checks below dereference it.
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->GetRetryCount(), AppStateRunTimeCalibration::kMaxRetryCount);
    EXPECT_EQ(state->GetRetryDelayMs(), AppStateRunTimeCalibration::kMaxRetryDelayMs);
}

TEST_F(DomainsTest, TimeCalibrationToleranceIsPercentAsConfigured)
{
    // Unlike the flow tolerances, which are stored as fractions, this one stays in percent: 0.5 is
    // read back as 0.5, not as 0.005.
    Json::Value document;
    document["TimeCalibration"]["DurationInSeconds"] = 30;
    document["TimeCalibration"]["ToleranceInPercent"] = 0.5;
    Configure(document);
    head->power->state = SimpleHeadPowerStateId::Ready;
    controller->ChangeToDomainTimeCalibration(1, "ntp.example");
    Run();
    auto& domain = dynamic_cast<StateDomainTimeCalibration&>(controller->GetCurrentDomain());
    EXPECT_EQ(domain.GetStatus().GetTargetDuration(), std::chrono::seconds(30));
    EXPECT_FLOAT_EQ(domain.GetStatus().GetTolerancePercent(), 0.5F);
}

TEST_F(DomainsTest, FlushModeShowsBusyUntilTheDomainIsGone)
{
    controller->ChangeToDomainFlushMode();
    Run();
    // The busy light is requested by entering the domain alone, with no action in it, and must be
    // withdrawn once the domain has been left.
    EXPECT_TRUE(statusLed->IsSwBlinkingRequested());
    controller->ChangeToDomainMenuScreen();
    Run();
    EXPECT_FALSE(statusLed->IsSwBlinkingRequested());
}

}  // namespace
}  // namespace korvan::core::testing
