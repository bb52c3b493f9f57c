/*
 * Requests the application's domains from a controller and checks which domain and first state
 * they lead to, whether they pause the domain below and how they set the inactivity timer. Further
 * tests follow single domains through their states: power-off, head initialization, the
 * calibrations and the timer check. The last group tracks the ownership of the sampling record,
 * which passes from preparing to running to done and must neither be copied nor lost when a change
 * is refused. Requests take effect only when the main loop runs, so checks placed before Run look
 * at what the call itself has done.
 */
#include <functional>

#include <gmock/gmock.h>

#include "../CoreTestSupport.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/RecordingReportWriter.h"
#include "korvan-logic/core/DomainCatalogue.h"
#include "korvan-logic/core/domains/StateDomainFlowCalibration.h"
#include "korvan-logic/core/domains/StateDomainLeakTest.h"
#include "korvan-logic/core/domains/StateDomainManualTimerCheck.h"
#include "korvan-logic/core/domains/StateDomainSamplingDone.h"
#include "korvan-logic/core/domains/StateDomainSamplingPrepare.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/core/domains/StateDomainSimpleHeadInitialization.h"
#include "korvan-logic/core/domains/StateDomainTimeCalibration.h"
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateFlowCalibrationPreset.h"
#include "korvan-logic/core/states/ManualTimerCheckStates/AppStateConcludeManualTimerCheck.h"
#include "korvan-logic/core/states/PowerOffStates/AppStateEnterPowerDown.h"
#include "korvan-logic/core/states/SamplingDoneStates/AppStateShowQRResults.h"
#include "korvan-logic/core/states/SamplingPrepareStates/AppStateScanPetriDish.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingDelay.h"
#include "korvan-logic/core/states/SimpleHeadInitializationStates/AppStateSimpleHeadChecks.h"
#include "korvan-logic/device/time/TimeCalibrationStatus.h"
#include "korvan-logic/gas/Exception.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "korvan-logic/settings/Configurations.h"

namespace korvan::core::testing {
namespace {

using CatalogueTest = CoreTest;

// Each call gives a separate record, as a running or done domain takes over the one it is given.
std::unique_ptr<WritableSamplingStatus> Record()
{
    return DelayedRecord();
}

// Compares three sources for each row: the expected values, the catalogue's facts and the domain
// that was really entered. A flag changed in only one of them fails here.
TEST_F(CatalogueTest, EveryDomainBuildsItsFirstState)
{
    const auto point = std::make_shared<gas::CalibrationPoint>("A", 28.3F);
    struct Row {
        std::string domain;
        std::string firstState;
        bool subroutine;
        bool inactivityTimer;
        std::function<void(AppController&)> request;
    };
    const std::vector<Row> rows = {
        {"StartupWarnings", "FlashWarning", false, true, [](AppController& c) { c.ChangeToDomainStartupWarnings(); }},
        {"Seal", "BreakSeal", false, false, [](AppController& c) { c.ChangeToDomainSeal(); }},
        {"AppStart", "AppStart", false, true, [](AppController& c) { c.ChangeToDomainAppStart(); }},
        {"Login", "AppStateEnterUserName", false, true, [](AppController& c) { c.ChangeToDomainLogin(); }},
        {"ChangePassword", "WaitForCurrentPassword", true, true,
         [](AppController& c) { c.ChangeToDomainChangePassword(41); }},
        {"MenuScreen", "MenuScreen", false, true, [](AppController& c) { c.ChangeToDomainMenuScreen(); }},
        {"DumpDialog", "DumpDialog", true, false, [](AppController& c) { c.ChangeToDomainDumpDialog(); }},
        {"SimpleHeadInitialization", "SimpleHeadChecks", true, false,
         [](AppController& c) { c.ChangeToDomainSimpleHeadInitialization(true); }},
        {"Error", "Error", false, false,
         [](AppController& c) { c.ChangeToDomainError(static_cast<kesto::ErrorCode>(-1)); }},
        {"HeadError", "HeadError", false, false,
         [](AppController& c) {
             c.ChangeToDomainHeadError(gas::Exception{Head::ExceptionType(28), Head::DeviceState(3), "filter", std::nullopt});
         }},
        {"StandBy", "EnterStandBy", false, false, [](AppController& c) { c.ChangeToDomainStandBy(); }},
        {"PowerOff", "PowerDown", false, false, [](AppController& c) { c.ChangeToDomainPowerOff(0); }},
        {"SamplingPrepare", "ScanNutrientPlate", false, true, [](AppController& c) { c.ChangeToDomainSamplingPrepare(); }},
        {"SamplingRunning", "SamplingDelay", false, false,
         [](AppController& c) { c.ChangeToDomainSamplingRunning(Record()); }},
        {"SamplingRunningNonInteractive", "SamplingDelay", false, false,
         [](AppController& c) {
             // The change takes no record as an argument, so one has to be left with the
             // controller first. The answer can be ignored: even when the current state refuses
             // the request, the record is kept for the change that follows.
             c.RequestSamplingDomain("SamplingRunningNonInteractive", Record());
             c.ChangeToDomainSamplingRunningNonInteractive();
         }},
        {"SamplingDone", "ShowQRResults", false, true,
         [](AppController& c) { c.ChangeToDomainSamplingDone(Record()); }},
        {"SamplingDoneNonInteractive", "ShowQRResults", false, true,
         [](AppController& c) { c.ChangeToDomainSamplingDoneNonInteractive(Record()); }},
        {"FlowCalibration", "CalibrationPreset", false, true,
         [point](AppController& c) { c.ChangeToDomainFlowCalibration(1, true, {point}); }},
        {"TimeCalibration", "RunTimeCalibration", false, true,
         [](AppController& c) { c.ChangeToDomainTimeCalibration(0, "ntp.example"); }},
        {"LeakTest", "PrepareLeakTest", false, true, [](AppController& c) { c.ChangeToDomainLeakTest(); }},
        {"LeakTestNonInteractive", "PrepareLeakTest", false, true,
         [](AppController& c) { c.ChangeToDomainLeakTestNonInteractive(); }},
        {"ManualTimerCheck", "AppStatePrepareManualTimerCheck", false, true,
         [](AppController& c) { c.ChangeToDomainManualTimerCheck(); }},
        {"FlushModeState", "FlushMode", false, true, [](AppController& c) { c.ChangeToDomainFlushMode(); }},
        {"CleaningMode", "CleaningMode", false, true, [](AppController& c) { c.ChangeToDomainCleaningMode(); }},
    };
    // Guards against a row being lost or added unnoticed; the number has to change together with
    // the table.
    ASSERT_EQ(rows.size(), 24U);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.domain);
        // The shared catalogue agrees with the domain that carries the name.
        const DomainFacts* facts = FindDomainFacts(row.domain);
        // Ends the test here on an unknown name, because the next lines read through the pointer.
        ASSERT_NE(facts, nullptr);
        EXPECT_EQ(facts->kind == DomainKind::Subroutine, row.subroutine);
        EXPECT_EQ(facts->inactivityTimer, row.inactivityTimer);
        MakeController();
        // Puts a first domain in place, so that a subroutine has one to pause.
        controller->Start("1.0");
        // Every row starts from the opposite timer state, so the flag shows.
        if (row.inactivityTimer) {
            timer->Disable();
        } else {
            timer->Enable();
        }

        row.request(*controller);
        // Just the change: the application start passes on at once.
        kesto::testing::IterateOnce(false);

        EXPECT_EQ(controller->GetCurrentDomainName(), row.domain);
        EXPECT_EQ(CurrentStateName(), row.firstState);
        EXPECT_EQ(controller->GetCurrentDomain().IsSubroutine(), row.subroutine);
        EXPECT_EQ(controller->GetCurrentDomain().GetInactivityTimerActive(), row.inactivityTimer);
        EXPECT_EQ(timer->IsEnabled(), row.inactivityTimer);
        // A subroutine leaves the domain below it paused, giving a count of 1; the other kinds
        // replace it, giving 0.
        EXPECT_EQ(controller->GetPausedDomainCount(), row.subroutine ? 1U : 0U);
    }
}

// The flag does not follow the names: both sampling domains called NonInteractive report true, and
// only the leak test of that kind reports false. The domains are built directly and never entered,
// as the flag does not need a running state.
TEST_F(CatalogueTest, InteractiveFlags)
{
    EXPECT_TRUE(StateDomainSamplingRunning(components, controller.get(), Record()).IsInteractive());
    EXPECT_TRUE(StateDomainSamplingRunningNonInteractive(components, controller.get(), Record()).IsInteractive());
    EXPECT_TRUE(StateDomainSamplingDone(components, controller.get(), Record()).IsInteractive());
    EXPECT_TRUE(StateDomainSamplingDoneNonInteractive(components, controller.get(), Record()).IsInteractive());
    EXPECT_TRUE(StateDomainLeakTest(components, controller.get()).IsInteractive());
    EXPECT_FALSE(StateDomainLeakTestNonInteractive(components, controller.get()).IsInteractive());
}

// With a power source attached the first state is Charging, whatever the protection argument says.
// Without one it is PowerDown, which carries the argument on: 0 gives false and 1 gives true.
TEST_F(CatalogueTest, PowerOffChoosesItsFirstStateByThePowerSource)
{
    struct Row {
        bool attached;
        int batteryProtection;
        std::string state;
        bool protection;
    };
    const std::vector<Row> rows = {
        {true, 0, "Charging", false},
        {true, 1, "Charging", false},
        {false, 0, "PowerDown", false},
        {false, 1, "PowerDown", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.attached) + "/" + std::to_string(row.batteryProtection));
        MakeController();
        // Set before the request, so that it is in place when the domain picks its first state.
        powerManager->powerSourceAttached = row.attached;
        controller->ChangeToDomainPowerOff(row.batteryProtection);
        Run();
        EXPECT_EQ(CurrentStateName(), row.state);
        // Only the power-down state is asked for the flag, so the protection column has no effect
        // in the Charging rows.
        if (row.state == "PowerDown") {
            const auto state = std::dynamic_pointer_cast<AppStateEnterPowerDown>(controller->GetCurrentState());
            ASSERT_NE(state, nullptr);
            EXPECT_EQ(state->IsBatteryProtection(), row.protection);
        }
    }
}

TEST_F(CatalogueTest, HeadInitializationTriesTheUpdateOncePerRun)
{
    controller->ChangeToDomainSimpleHeadInitialization(true);
    Run();
    // The reference stays valid over the next Run, because only the states inside this domain
    // change and the domain itself stays current.
    auto& domain = dynamic_cast<StateDomainSimpleHeadInitialization&>(controller->GetCurrentDomain());
    EXPECT_TRUE(std::dynamic_pointer_cast<AppStateSimpleHeadChecks>(controller->GetCurrentState())->IsForced());
    EXPECT_FALSE(domain.HasTriedUpdate());
    domain.ChangeToStateSimpleHeadUpdate();
    // The flag is set by the request for the update, before the loop has entered the update state.
    EXPECT_TRUE(domain.HasTriedUpdate());
    // Without update data the update hands back to the checks at once.
    Run();
    EXPECT_TRUE(log.Contains("Could not read update data"));
    EXPECT_EQ(CurrentStateName(), "SimpleHeadChecks");
    // The mark belongs to the domain and not to a state, so it survives the way from the checks to
    // the update and back. The new checks state is also still forced, as the first one was.
    EXPECT_TRUE(domain.HasTriedUpdate());
    EXPECT_TRUE(std::dynamic_pointer_cast<AppStateSimpleHeadChecks>(controller->GetCurrentState())->IsForced());
}

// An empty list of points is not refused by the caller's request but ends in the error domain. A
// single Run is enough to get there, and the error state carries the code compared below.
TEST_F(CatalogueTest, FlowCalibrationWithoutPointsGoesToTheErrorDomain)
{
    controller->ChangeToDomainFlowCalibration(0, false, {});
    Run();
    EXPECT_TRUE(log.Contains("No calibration points available"));
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error");
    EXPECT_EQ(controller->GetCurrentState()->GetErrorCode(), -74957);
}

TEST_F(CatalogueTest, TimeCalibrationAndTimerCheckReadTheirTolerance)
{
    kesto::testing::RecordingReportWriter reports;
    auto file = std::make_shared<kesto::JsonFile>(&reports);
    file->GetJson()["TimeCalibration"]["ToleranceInPercent"] = 0.5;
    // The new components hold only a main loop and the configuration, and the controller has to be
    // made again to use them. Both domains below must therefore manage without the other
    // components.
    AppComponents::Members members;
    members.mainloop = mainloop;
    members.configurations = std::make_shared<settings::Configurations>(file);
    components = std::make_shared<AppComponents>(std::move(members));
    MakeController();

    // Built directly and never entered, since only the status filled in at construction is of
    // interest. The 0.5 written to the JSON above must come back as the tolerance.
    StateDomainTimeCalibration time(components, controller.get(), 0, "ntp.example");
    EXPECT_EQ(time.GetStatus().GetTargetDuration(), std::chrono::seconds(100));
    EXPECT_FLOAT_EQ(time.GetStatus().GetTolerancePercent(), 0.5F);

    controller->ChangeToDomainManualTimerCheck();
    Run();
    auto& check = dynamic_cast<StateDomainManualTimerCheck&>(controller->GetCurrentDomain());
    // The measured 99.5 s is handed over with the request, while the tolerance comes from the
    // configuration. The state must show both unchanged.
    check.ChangeToStateConcludeManualTimerCheck(99.5F);
    Run();
    const auto state = std::dynamic_pointer_cast<AppStateConcludeManualTimerCheck>(controller->GetCurrentState());
    ASSERT_NE(state, nullptr);
    EXPECT_FLOAT_EQ(state->GetMeasuredSeconds(), 99.5F);
    EXPECT_FLOAT_EQ(state->GetTolerancePercent(), 0.5F);
}

// The sampling record moves on only when the controller takes the change, and
// no running or done domain is built without one.
TEST_F(CatalogueTest, SamplingRecordMovesOnlyWithAnAcceptedChange)
{
    controller->ChangeToDomainSamplingPrepare();
    Run();
    auto& prepare = dynamic_cast<StateDomainSamplingPrepare&>(controller->GetCurrentDomain());
    // A plain pointer kept only to compare addresses; the domain stays the owner. Finding the same
    // address in a later domain proves that the record was moved and not copied.
    WritableSamplingStatus* record = prepare.GetStatus().get();
    ASSERT_NE(record, nullptr);
    const auto scan = std::dynamic_pointer_cast<AppStateScanPetriDish>(controller->GetCurrentState());
    // Compares the addresses of the owning pointers themselves, not of the record. The state thus
    // sees at once when the record leaves the domain.
    EXPECT_EQ(&scan->GetStatus(), &prepare.GetStatus()) << "states work on the domain's owning pointer";

    // Dropped: another change is pending.
    controller->ChangeToDomainLogin();
    // The login change is still waiting for the loop, so the preparing domain is alive and can be
    // called. Had the record been moved before the controller refused, it would be gone from here.
    prepare.ChangeToDomainSamplingRunning();
    EXPECT_EQ(prepare.GetStatus().get(), record);
    EXPECT_TRUE(log.Contains("Dropped request for SamplingRunning"));
    Run();

    // The login has replaced the first preparing domain, so neither prepare nor the old record may
    // be used from here on; both are fetched anew.
    controller->ChangeToDomainSamplingPrepare();
    Run();
    auto& prepare2 = dynamic_cast<StateDomainSamplingPrepare&>(controller->GetCurrentDomain());
    record = prepare2.GetStatus().get();
    record->SetParameters(std::chrono::seconds(60), 10.0F, nullptr, std::chrono::seconds(0), 1);
    prepare2.ChangeToDomainSamplingRunning();
    // Checked before Run: the record leaves the preparing domain as soon as the change is
    // accepted, not when it is carried out.
    EXPECT_EQ(prepare2.GetStatus(), nullptr);
    Run();
    auto& running = dynamic_cast<StateDomainSamplingRunning&>(controller->GetCurrentDomain());
    EXPECT_EQ(running.GetStatus().get(), record);
    // The state's view is checked as well as the domain's, so both must lead to the same record.
    EXPECT_EQ(std::dynamic_pointer_cast<AppStateSamplingDelay>(controller->GetCurrentState())->GetStatus().get(),
              record);

    running.ChangeToDomainSamplingDone();
    Run();
    auto& done = dynamic_cast<StateDomainSamplingDone&>(controller->GetCurrentDomain());
    EXPECT_EQ(done.GetStatus().get(), record);
    EXPECT_EQ(std::dynamic_pointer_cast<AppStateShowQRResults>(controller->GetCurrentState())->GetStatus().get(),
              record);

    // Without a record nothing is built.
    controller->ChangeToDomainSamplingRunning(nullptr);
    controller->ChangeToDomainSamplingDone(nullptr);
    // This call has no argument to leave out; it is refused because no record was left with the
    // controller beforehand. The done domain stays current after all three refusals.
    controller->ChangeToDomainSamplingRunningNonInteractive();
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "SamplingDone");
    EXPECT_EQ(log.Count("Refused to go to SamplingRunning without a sampling record"), 1);
    EXPECT_EQ(log.Count("Refused to go to SamplingDone without a sampling record"), 1);
    EXPECT_EQ(log.Count("Refused to go to SamplingRunningNonInteractive without a sampling record"), 1);
}

TEST_F(CatalogueTest, WebSamplingRecordWaitsForItsRunningDomain)
{
    controller->Start("1.0");
    auto first = Record();
    auto second = Record();
    // Taken before the move below, which leaves second empty. Finding this address at the end
    // shows that the later record replaced the first, although the request that brought it was
    // refused.
    WritableSamplingStatus* kept = second.get();
    controller->RequestSamplingDomain("SamplingRunningNonInteractive", std::move(first));
    const auto refusal = controller->RequestSamplingDomain("SamplingRunningNonInteractive", std::move(second));
    ASSERT_TRUE(refusal.has_value()) << "the start-up warning does not accept web requests";

    // Refused by the error domain: the record stays for a later request.
    controller->ChangeToDomainError(static_cast<kesto::ErrorCode>(-1));
    Run();
    // The error domain does not let this change through, and the record must not be used up by the
    // attempt.
    controller->ChangeToDomainSamplingRunningNonInteractive();
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error");

    // Leaves the error domain for one that allows the change. The same request then succeeds
    // without a new record being handed in.
    controller->ChangeToDomainStartupWarnings();
    Run();
    controller->ChangeToDomainSamplingRunningNonInteractive();
    Run();
    auto& running = dynamic_cast<StateDomainSamplingRunning&>(controller->GetCurrentDomain());
    EXPECT_EQ(running.GetName(), "SamplingRunningNonInteractive");
    // The record has outlasted a refused web request, a refused change and two changes of domain.
    EXPECT_EQ(running.GetStatus().get(), kept);
}

TEST_F(CatalogueTest, FlowCalibrationPresetGetsTheFirstPoint)
{
    const auto point = std::make_shared<gas::CalibrationPoint>("B", 50.0F);
    controller->ChangeToDomainFlowCalibration(1, false, {point});
    Run();
    const auto preset = std::dynamic_pointer_cast<AppStateFlowCalibrationPreset>(controller->GetCurrentState());
    ASSERT_NE(preset, nullptr);
    // Compares the shared pointers, so the state must hold the very point that was passed in and
    // not an equal one.
    EXPECT_EQ(preset->GetCalibrationPoint(), point);
}

}  // namespace
}  // namespace korvan::core::testing
