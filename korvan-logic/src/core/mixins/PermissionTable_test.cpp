#include <functional>

#include <gmock/gmock.h>

#include "../CoreTestSupport.h"
#include "korvan-logic/core/domains/StateDomainDumpDialog.h"
#include "korvan-logic/core/domains/StateDomainFlowCalibration.h"
#include "korvan-logic/core/domains/StateDomainLeakTest.h"
#include "korvan-logic/core/domains/StateDomainLogin.h"
#include "korvan-logic/core/domains/StateDomainMenuScreen.h"
#include "korvan-logic/core/domains/StateDomainSamplingPrepare.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/core/domains/StateDomainStartupWarnings.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"

namespace korvan::core::testing {
namespace {

// Which web requests each state admits. Every row is reached through the
// controller as the instrument would reach it, on a controller of its own.
class PermissionTableTest : public CoreTest {
protected:
    template <class Domain>
    void Reach(void (AppController::*enter)(), void (Domain::*step)() = nullptr)
    {
        (controller.get()->*enter)();
        Run();
        if (step != nullptr) {
            (dynamic_cast<Domain&>(controller->GetCurrentDomain()).*step)();
            Run();
        }
    }

    void ReachRunning(void (StateDomainSamplingRunning::*step)() = nullptr)
    {
        controller->ChangeToDomainSamplingRunning(DelayedRecord());
        Run();
        if (step != nullptr) {
            (dynamic_cast<StateDomainSamplingRunning&>(controller->GetCurrentDomain()).*step)();
            Run();
        }
    }

    void ReachFlowCalibration(void (StateDomainFlowCalibration::*step)() = nullptr)
    {
        controller->ChangeToDomainFlowCalibration(0, true, {std::make_shared<gas::CalibrationPoint>("A", 50.0F)});
        Run();
        if (step != nullptr) {
            (dynamic_cast<StateDomainFlowCalibration&>(controller->GetCurrentDomain()).*step)();
            Run();
        }
    }
};

TEST_F(PermissionTableTest, EachStateAdmitsExactlyItsWebRequests)
{
    struct Row {
        const char* state;
        bool login, logout, newPassword, calibration, gas;
        std::function<void()> reach;
    };
    using Menu = StateDomainMenuScreen;
    using Prepare = StateDomainSamplingPrepare;
    using Running = StateDomainSamplingRunning;
    using Flow = StateDomainFlowCalibration;
    using Leak = StateDomainLeakTest;
    const std::vector<Row> rows = {
        {"DumpDialog", true, true, true, true, false,
         [this] { Reach<StateDomainDumpDialog>(&AppController::ChangeToDomainDumpDialog); }},
        {"DumpResult", true, true, true, true, false,
         [this] {
             Reach<StateDomainDumpDialog>(&AppController::ChangeToDomainDumpDialog);
             dynamic_cast<StateDomainDumpDialog&>(controller->GetCurrentDomain()).ChangeToStateDumpResult(true);
             Run();
         }},
        {"MenuScreen", true, true, false, true, false,
         [this] { Reach<Menu>(&AppController::ChangeToDomainMenuScreen); }},
        {"SubMenuScreen", true, true, false, true, false,
         [this] { Reach<Menu>(&AppController::ChangeToDomainMenuScreen, &Menu::ChangeToStateSubMenuScreen); }},
        {"InstrumentInfo", true, true, false, false, false,
         [this] { Reach<Menu>(&AppController::ChangeToDomainMenuScreen, &Menu::ChangeToStateInstrumentInfo); }},
        {"FlashWarning", true, true, false, false, false,
         [this] { Reach<StateDomainStartupWarnings>(&AppController::ChangeToDomainStartupWarnings); }},
        {"AppStateEnterUserName", true, false, false, false, false,
         [this] { Reach<StateDomainLogin>(&AppController::ChangeToDomainLogin); }},
        {"InsertNutrientPlate", true, false, false, true, false,
         [this] {
             Reach<Prepare>(&AppController::ChangeToDomainSamplingPrepare, &Prepare::ChangeToStateInsertPetriDish);
         }},
        {"SamplingSettings", true, false, false, true, false,
         [this] {
             // A powered head: the settings screen comes without the head checks.
             head->power->state = SimpleHeadPowerStateId::Ready;
             Reach<Prepare>(&AppController::ChangeToDomainSamplingPrepare, &Prepare::ChangeToStateSamplingSettings);
         }},
        {"ScanLid", true, false, false, true, false,
         [this] { Reach<Prepare>(&AppController::ChangeToDomainSamplingPrepare, &Prepare::ChangeToStateScanLid); }},
        {"ScanNutrientPlate", true, false, false, true, false,
         [this] { Reach<Prepare>(&AppController::ChangeToDomainSamplingPrepare); }},
        {"ScanSamplingLocation", true, false, false, true, false,
         [this] {
             Reach<Prepare>(&AppController::ChangeToDomainSamplingPrepare,
                              &Prepare::ChangeToStateScanSamplingLocation);
         }},
        {"CalibrationPreset", false, false, false, false, true, [this] { ReachFlowCalibration(); }},
        {"CheckAnemometer", false, false, false, false, true,
         [this] { ReachFlowCalibration(&Flow::ChangeToStateCheckAnemometer); }},
        {"RunAdjustment", false, false, false, false, true,
         [this] { ReachFlowCalibration(&Flow::ChangeToStateRunFlowAdjustment); }},
        {"RunCalibration", false, false, false, false, true,
         [this] { ReachFlowCalibration(&Flow::ChangeToStateRunFlowCalibration); }},
        {"CalibrationFinished", false, false, false, false, true,
         [this] {
             // This head gives no information for a certificate, so the finish
             // ends the run at once: looked at in its first turn of the loop.
             ReachFlowCalibration();
             dynamic_cast<Flow&>(controller->GetCurrentDomain()).ChangeToStateFlowCalibrationFinished();
             g_main_context_iteration(nullptr, FALSE);
         }},
        {"PrepareLeakTest", false, false, false, false, true,
         [this] { Reach<Leak>(&AppController::ChangeToDomainLeakTest); }},
        // A head without values would fail the test at its first sample.
        {"RunLeakTest", false, false, false, false, true,
         [this] {
             head->measurementValues = gas::CurrentMeasurementValues{};
             Reach<Leak>(&AppController::ChangeToDomainLeakTest, &Leak::ChangeToStateRunLeakTest);
         }},
        // The results and the plate reminder end their procedure and hold no
        // login: a web login is taken there and leaves them shown.
        {"ShowLeakTestResult", true, false, false, false, true,
         [this] {
             Reach<Leak>(&AppController::ChangeToDomainLeakTest, &Leak::ChangeToStateShowLeakTestResult);
         }},
        {"SamplingDelay", false, false, false, false, true, [this] { ReachRunning(); }},
        // The start state is never current for long: within its entry it starts the
        // head, ends the run or lets the head be powered up first.
        {"SamplingProgress", false, false, false, false, true,
         [this] { ReachRunning(&Running::ChangeToStateSamplingProgress); }},
        {"SamplingSqsWait", false, false, false, false, true,
         [this] { ReachRunning(&Running::ChangeToStateSamplingSqsWait); }},
        // The finished state passes an unstarted run straight on to the results,
        // which hold no login: a web login is taken there and leaves them shown.
        {"ShowQRResults", true, false, false, false, false,
         [this] { ReachRunning(&Running::ChangeToStateSamplingFinished); }},
        {"SamplingNote", false, false, false, false, true,
         [this] { ReachRunning(&Running::ChangeToStateSamplingNote); }},
        // A few states outside the table keep every default refusal.
        {"ClockWarning", false, false, false, false, false,
         [this] {
             // A clock that fell back stops the start-up at the clock warning.
             clockMonitor->Init(clockNow + 1);
             Reach<StateDomainStartupWarnings>(&AppController::ChangeToDomainStartupWarnings,
                                                 &StateDomainStartupWarnings::ChangeToStateClockWarning);
         }},
        {"Error", false, false, false, false, false,
         [this] {
             controller->ChangeToDomainError(static_cast<kesto::ErrorCode>(-1));
             Run();
         }},
        {"RemovePetriDish", true, false, false, false, false,
         [this] { ReachRunning(&Running::ChangeToStateRemovePetriDish); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        MakeController();
        row.reach();
        ASSERT_EQ(CurrentStateName(), row.state);
        const auto state = controller->GetCurrentState();

        // Nobody is logged in: a login would be possible, a logout not.
        EXPECT_EQ(controller->GetLoginReadyState(), row.login ? 1 : 0);
        EXPECT_EQ(controller->GetLogoutReadyState(), row.logout ? 2 : 0);
        user::SessionId session = 0;
        EXPECT_EQ(controller->OnWebOpenSessionWithUsername(&session, "nobody") == AppState::kOpenSessionNotAllowed,
                  !row.login);
        EXPECT_EQ(dynamic_cast<AppStateGas*>(state.get()) != nullptr, row.gas);
        // These two ask for another domain when admitted, so they come last.
        EXPECT_EQ(controller->OnWebSetNewPassword(0, "a", "b") != AppState::kSetNewPasswordNotAllowed,
                  row.newPassword);
        EXPECT_EQ(controller->OnWebStartTimeCalibration(0, "ntp.example"), row.calibration);
        Run();
    }
}

// A scan during preparation is no reason to turn a web user away.
TEST_F(PermissionTableTest, WebLoginDuringThePlateScanReachesTheMenu)
{
    userManager->SetLoginService(loginService);
    userManager->AddUser("admin", "admin-pass", kesto::UserType::kUserAdmin);
    Reach<StateDomainSamplingPrepare>(&AppController::ChangeToDomainSamplingPrepare);
    ASSERT_EQ(CurrentStateName(), "ScanNutrientPlate");
    user::SessionId session = 0;
    ASSERT_EQ(controller->OnWebOpenSessionWithUsername(&session, "admin"), kesto::kNoError);
    EXPECT_EQ(controller->OnWebLogIn(session, "admin-pass"), kesto::kNoError);
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), StateDomainMenuScreen::kName);
}

}  // namespace
}  // namespace korvan::core::testing
