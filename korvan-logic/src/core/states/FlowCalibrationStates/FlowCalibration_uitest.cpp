// Flow calibrations through the composition root as it is built away from the
// instrument: simulated head, simulated anemometer, the real report store, the
// screen in a window, on virtual time, with short timings from the application
// configuration (tolerances wide enough for the simulated head to pass), and
// the REST API on a free port.
#include <libintl.h>
#include <sodium.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gdkmm/pixbufloader.h>
#include <gtkmm/window.h>
#include <glib.h>

#include "kesto-hal/GpioFake.h"
#include "kesto-utils/Encoding.h"
#include "kesto-utils/Signal.h"
#include "kesto-utils/SystemCommandHelper.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "kesto-utils/testing/TempDir.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/Factory.h"
#include "korvan-logic/core/AppComponents.h"
#include "user/SealTestSupport.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateCheckAnemometer.h"
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateRunFlowCalibration.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/device/SimulatorManager.h"
#include "korvan-logic/device/anemometer/AnemometerSimulator.h"
#include "korvan-logic/gas/SimpleHeadController.h"
#include "korvan-logic/gas/calibration/AdjustmentProcedure.h"
#include "korvan-logic/gas/calibration/CalibrationProcedure.h"
#include "korvan-logic/gas/calibration/CertificateJson.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/WebServer.h"
#include "korvan-logic/web/WebSync.h"
#include "local_ui/UiTestSupport.h"
#include "web/WebTestSupport.h"
#include "core/states/ServiceProgramFixture.h"

namespace korvan::testing {
namespace {

using namespace std::chrono_literals;

// The durations are virtual seconds, kept short to limit the number of steps the tests have to
// advance. FlowMeasurementCount goes together with the WebSocket test, which expects at least four
// CUME requests to be answered. The device path points nowhere, so readings come from the
// simulator or from the socket.
constexpr const char* kConfiguration = R"({
  "SimpleHeadController": {"FlowCalibration": {
      "AdjustmentFlowStabilizationDurationInSeconds": 1, "CalibrationFlowStabilizationDurationInSeconds": 2,
      "FinalWaitingPeriodInSeconds": 1, "FlowMeasurementCount": 4,
      "EnvironmentMeasurementCount": 2, "AdjustmentControllerMeasurementDelayInSeconds": 1,
      "AdjustmentControllerMeasurementCount": 4, "AnemometerDevicePath": "/nonexistent/anemometer",
      "LowFlowToleranceInPercent": 30, "HighFlowToleranceInPercent": 30}}
})";

// Drives the whole program through its controller, its touch screen and its REST API, and checks
// the outcome by state name, progress status, audit rows and the head's certificates. Time stands
// still between calls to Advance, so a test has to advance after an action before it can see the
// effects that are carried out later.
class FlowCalibrationUiTest : public ServiceProgramFixture {
protected:
    void SetUp() override
    {
        // The program has to be started first, since the factory is asked for its components right
        // after. The simulated anemometer is on by default here; tests about a missing one switch
        // it off themselves.
        StartProgram(kConfiguration);
        factory->GetAppComponents()->GetSimulatorManager()->EnableAnemometerSimulator();
        Advance(1s);
    }

    // The fixture's wait, telling where the program stood when it gave up.
    template <class Predicate>
    bool AdvanceUntil(Predicate predicate, kesto::Duration limit)
    {
        // Moves in steps of 250 ms and looks before the first one, so a limit of 1 s allows at
        // most four steps and a condition that already holds costs no time. The predicate is asked
        // again after the loop, twice on success, and should therefore have no side effects.
        for (kesto::Duration spent{0}; !predicate() && spent < limit; spent += 250ms) {
            Advance(250ms);
        }
        if (!predicate()) {
            ADD_FAILURE() << "still in " << Domain() << "/" << State() << " (error " << Controller().GetErrorCode()
                          << ") after:\n" << AllAudited();
        }
        // The failure is already recorded with its details; the returned value lets the caller's
        // ASSERT_TRUE stop the test there.
        return predicate();
    }
    bool AdvanceUntilState(const std::string& state, kesto::Duration limit = 2min)
    {
        return AdvanceUntil([&] { return State() == state; }, limit);
    }
    void SetUserManagement(bool enabled)
    {
        // The advance by zero lets work that is already due run before the menu is requested, and
        // again afterwards, so that the next Start finds the program settled in the menu.
        factory->GetAppComponents()->GetUserManager()->SetUserManagementMode(
            enabled ? user::UserManagementMode::kUserManagementEnabled : user::UserManagementMode::kUserless, false,
            false);
        Advance(0s);
        // The change logs everybody out; the calibrations start from the menu.
        Controller().ChangeToDomainMenuScreen();
        Advance(0s);
    }
    void Start(int type, bool adjust, std::vector<std::shared_ptr<gas::CalibrationPoint>> points)
    {
        // A failed ASSERT leaves this helper but not the test that called it, which is why tests
        // usually go on to check the state they expect.
        ASSERT_TRUE(Controller().OnWebStartFlowCalibration(type, adjust, points)) << Domain() << " " << State();
        Advance(0s);
        ASSERT_EQ(Domain(), "FlowCalibration");
    }
    static std::shared_ptr<gas::CalibrationPoint> Point(const std::string& lid, float flow)
    {
        return std::make_shared<gas::CalibrationPoint>(lid, flow);
    }

    // A logged-in browser session of a new user; its Bearer header.
    std::string BrowserSession(const std::string& name, kesto::UserType type)
    {
        // The password is derived from the name, so a test can build the right one again for
        // Sealed. The session's id is kept under the name, because Sealed needs it to find the
        // nonce and the key.
        const auto users = factory->GetAppComponents()->GetUserManager();
        EXPECT_EQ(users->AddUser(name, "secret-" + name + "-7Q", type, "Anna", "Berg"), kesto::kNoError);
        user::SessionId session = 0;
        EXPECT_EQ(users->OpenLoginSession(&session, name), kesto::kNoError);
        EXPECT_EQ(users->LogIn(session, "secret-" + name + "-7Q"), kesto::kNoError);
        sessions[name] = session;
        return "Authorization: Bearer " + users->GetSessionToken(session).value_or("") + "\r\n";
    }
    // What the browser sends: the session's nonce and the password, sealed to the session's key.
    std::string Sealed(const std::string& name, const std::string& password)
    {
        // BrowserSession must have been called for the name: looking up an unknown one in the map
        // would quietly create session 0. Nonce and key are fetched on each call, so the result
        // belongs to the session as it is at that moment.
        const auto users = factory->GetAppComponents()->GetUserManager();
        const auto nonce = users->GetNonce(sessions[name]);
        const auto key = users->GetSessionPublicKey(sessions[name]);
        EXPECT_TRUE(nonce && key);
        return korvan::testing::SealedTo(*key, nonce.value_or("") + password);
    }
    Json::Value JsonOf(const web::testing::HttpAnswer& answer)
    {
        Json::Value value;
        // A body that is no JSON fails the test with its text and yields whatever the parser left,
        // so the field checks that follow may fail too.
        EXPECT_TRUE(CertificateJson::Parse(answer.body, value)) << answer.body;
        return value;
    }

    void Ok() { Touch("InfoScreen", 160, 184); }
    // The left button answers NO in the abort dialog and CONTINUE in the dialog about the expired
    // anemometer. The right one is YES in the abort dialog, the answer that leaves for the menu.
    void DialogLeft() { Touch("DialogScreen", 82, 184); }
    void DialogRight() { Touch("DialogScreen", 238, 184); }
    void PowerButton()
    {
        Controller().OnPowerButtonPressed();
        Advance(0s);
    }
    // The tests read these values: 0 in the menu with no run, 1 while the run works, 2 once the
    // result is shown, 3 while the lid question waits and 4 while the expired anemometer waits for
    // a decision.
    int Status() const { return Controller().GetFlowCalibrationProgress().status; }
    AnemometerSimulator& Anemometer() const
    {
        return *factory->GetAppComponents()->GetSimulatorManager()->GetAnemometerSimulator();
    }
    // Every known state but Idle counts as blowing, starting and stopping included. An unknown
    // state counts as not blowing.
    bool Blowing() const
    {
        const auto state = Head()->GetSimpleHeadState();
        return state && *state != gas::SimpleHeadState::Idle;
    }
    // In these two phases the blower cannot be stopped yet and the abort dialog holds back its YES
    // button. Tests that want to abort wait for this to turn false before they press the power
    // button.
    bool IsHeadStarting() const
    {
        const auto state = Head()->GetSimpleHeadState();
        return state == gas::SimpleHeadState::StartMeasuring || state == gas::SimpleHeadState::StartCalibrating;
    }
    bool LayerShown(const std::string& layer) const { return Shown("DialogScreen", layer); }
    // Filled by BrowserSession and read by Sealed, keyed by user name.
    std::map<std::string, user::SessionId> sessions;
};

// One whole As-Found point on the screen in each language, each new screen saved
// for the eye: lid, waiting for the anemometer, step, abort dialog, result.
class FlowCalibrationScreensUiTest : public FlowCalibrationUiTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        FlowCalibrationUiTest::SetUp();
        // Without the instrument's main window nobody opens the catalogues.
        bindtextdomain("kesto-translations", KORVAN_UI_LOCALE_DIR);
        // The screen's SVG is UTF-8 text, so the catalogue's strings have to be delivered in that
        // encoding, umlauts included.
        bind_textdomain_codeset("kesto-translations", "utf8");
        textdomain("kesto-translations");
        std::setlocale(LC_MESSAGES, "C.UTF-8");
        // gettext heeds LANGUAGE only while the message locale is something other than plain C,
        // which is why the locale is set just before.
        setenv("LANGUAGE", GetParam(), 1);
    }
    void TearDown() override
    {
        // Environment and locale belong to the process, not to the test. Left as they are, they
        // would translate the texts that tests running later in the same process compare.
        FlowCalibrationUiTest::TearDown();
        unsetenv("LANGUAGE");
        std::setlocale(LC_MESSAGES, "C");
    }
    void Shot(const std::string& screen, const std::string& name)
    {
        const std::string svg = Svg(screen);
        // Neither a text still wrapped in the translation marker nor an unfilled placeholder may
        // reach the user. The step title, for one, holds ${current_step} until the screen fills it
        // in.
        EXPECT_EQ(svg.find(">_("), std::string::npos) << name;
        EXPECT_EQ(svg.find("${"), std::string::npos) << name;
        // The screen's picture as the renderer makes it from the final SVG.
        const std::filesystem::path directory =
            std::filesystem::path(KORVAN_UI_RESOURCE_DIR).parent_path() / "screenshots";
        std::filesystem::create_directories(directory);
        auto loader = Gdk::PixbufLoader::create("svg");
        loader->write(reinterpret_cast<const guint8*>(svg.data()), svg.size());
        // The loader has the complete picture only after close, so the pixbuf is fetched
        // afterwards. The file's name carries the screen and the language, as in
        // FlowCalibration-lid-de_DE.png, which keeps the runs of the two languages apart.
        loader->close();
        loader->get_pixbuf()->save((directory / ("FlowCalibration-" + name + "-" + GetParam() + ".png")).string(),
                                   "png");
    }
};

TEST_P(FlowCalibrationScreensUiTest, AnAsFoundPointRunsOnTheScreenFromLidToResult)
{
    SetUserManagement(true);
    const std::string pellan = GetParam() == std::string("de_DE") ? "UND TARN-50 Pellan" : "TARN-50 Pellan";
    // Type 0 is As-Found and there is no adjustment, so the run goes from the lid question over
    // the anemometer check directly to the calibration.
    Start(0, false, {Point("K1", 100.0F)});
    ASSERT_EQ(State(), "CalibrationPreset");
    EXPECT_EQ(Status(), 3);
    EXPECT_NE(Svg("InfoScreen").find("K1"), std::string::npos);
    EXPECT_NE(Svg("InfoScreen").find("TARN-50 Pellan"), std::string::npos);
    Shot("InfoScreen", "lid");

    // NO puts the lid question back, with its status.
    PowerButton();
    Shot("DialogScreen", "abort");
    DialogLeft();
    EXPECT_EQ(State(), "CalibrationPreset");
    EXPECT_EQ(Status(), 3);
    EXPECT_TRUE(Audited("Calibration was aborted by user").empty());

    // The anemometer answers at once; unplugged, the state waits for it.
    const auto simulators = factory->GetAppComponents()->GetSimulatorManager();
    // Switched off before the lid is confirmed, otherwise the check would pass before the waiting
    // screen could be captured.
    simulators->DisableAnemometerSimulator();
    Ok();
    EXPECT_EQ(Status(), 1);
    ASSERT_EQ(State(), "CheckAnemometer");
    Shot("InfoScreen", "waiting");
    simulators->EnableAnemometerSimulator();

    ASSERT_TRUE(AdvanceUntilState("RunCalibration", 30s));
    const auto procedure = factory->GetAppComponents()->GetCalibrationProcedure();
    EXPECT_EQ(Audited("Calibration point"), std::vector<std::string>{"K1, 100 SLPM, As-Found"});
    // Waits for index 2 so that the progress has visibly moved on from its start values and the
    // numbered step title is on the screen.
    ASSERT_TRUE(AdvanceUntil([&] { return procedure->GetCurrentStepIndex().value_or(0) >= 2; }, 1min));
    const auto progress = Controller().GetFlowCalibrationProgress();
    EXPECT_EQ(progress.status, 1);
    EXPECT_EQ(progress.currentProcedure, "Calibration");
    EXPECT_GE(progress.currentStep, 2);
    EXPECT_EQ(progress.stepCount, static_cast<int>(procedure->GetStepCount()));
    Shot("InfoScreen", "step");

    ASSERT_TRUE(AdvanceUntil([this] { return Status() == 2; }, 3min)) << State();
    EXPECT_EQ(State(), "CalibrationFinished");
    ASSERT_EQ(Audited("Flow calibrated").size(), 1U);
    const auto certificate = Head()->GetFlowCertificateAsFound();
    ASSERT_TRUE(certificate);
    // The number in the audit trail has to be that of the certificate the head really stored,
    // which ties the row written before sending to the outcome of the job.
    EXPECT_EQ(Audited("Flow calibrated")[0],
              "Certificate number: " + CertificateJson::GetString(*certificate, "Calibration", "CertificateId"));
    // Either verdict is accepted, but exactly one row must tell it, and the screen has to agree
    // with that row. A run audited as merely finished would fail here, so the test relies on the
    // pass/fail indication being switched on.
    const bool passed = Audited("Flow calibration passed").size() == 1;
    EXPECT_EQ(passed ? 0U : 1U, Audited("Flow calibration failed").size());
    EXPECT_NE(Svg("InfoScreen").find(passed ? gettext("CALIBRATION PASSED") : gettext("CALIBRATION FAILED")),
              std::string::npos);
    Shot("InfoScreen", "result");
    // OK on the result leads to the menu, and the progress status falls back to 0 with it.
    Ok();
    EXPECT_EQ(Domain(), "MenuScreen");
    EXPECT_EQ(Status(), 0);
    (void)pellan;
}

TEST_P(FlowCalibrationScreensUiTest, TheExpiredAnemometerDialogAndTheAdjustmentStepAreShown)
{
    // A calibration date this old lies beyond its interval, so the check stops to ask with status
    // 4 instead of going on.
    Anemometer().SetCalibrationDate("2001-02-03T04:05:06 Z");
    // Type 1 with an adjustment is the combination that brings up the adjustment state after the
    // anemometer check.
    Start(1, true, {Point("K1", 100.0F)});
    Ok();
    ASSERT_TRUE(AdvanceUntil([this] { return Status() == 4; }, 30s));
    Shot("DialogScreen", "expired");
    DialogLeft();  // CONTINUE
    EXPECT_EQ(Status(), 1);
    ASSERT_TRUE(AdvanceUntilState("RunAdjustment", 30s));
    const auto procedure = factory->GetAppComponents()->GetAdjustmentProcedure();
    ASSERT_TRUE(AdvanceUntil([&] { return procedure->GetCurrentStepIndex().value_or(0) >= 1; }, 1min));
    Shot("InfoScreen", "adjustment");
    // The abort below needs the YES button at once, and the dialog offers it only when the head is
    // past its start phase.
    ASSERT_TRUE(AdvanceUntil([this] { return !IsHeadStarting(); }, 30s));
    PowerButton();
    DialogRight();
    EXPECT_EQ(Domain(), "MenuScreen");
}

// The values serve both as LANGUAGE for gettext and as part of the screenshots' file names.
INSTANTIATE_TEST_SUITE_P(Languages, FlowCalibrationScreensUiTest, ::testing::Values("en_US", "de_DE"));

// An expired anemometer is put to the operator; the run may go on, and an abort
// mid-run stops the head's blower.
TEST_F(FlowCalibrationUiTest, AnExpiredAnemometerAsksFirstAndAnAbortMidRunStopsTheBlower)
{
    Anemometer().SetCalibrationDate("2001-02-03T04:05:06 Z");
    Start(0, false, {Point("K1", 100.0F)});
    Ok();
    ASSERT_TRUE(AdvanceUntil([this] { return Status() == 4; }, 30s));
    EXPECT_EQ(State(), "CheckAnemometer");
    // The expiry is audited when the question is put, before anyone has answered it.
    EXPECT_EQ(Audited("Calibration of connected anemometer has expired").size(), 1U);
    EXPECT_NE(Svg("DialogScreen").find("EXPIRED"), std::string::npos);
    // The web's confirmation counts here, as CONTINUE does.
    Controller().OnWebConfirmDialog();
    Advance(0s);
    EXPECT_EQ(Status(), 1);
    // Five seconds are enough because the anemometer has already been read; what was missing was
    // the operator's answer.
    ASSERT_TRUE(AdvanceUntilState("RunCalibration", 5s));
    ASSERT_TRUE(AdvanceUntil([this] { return Blowing(); }, 1min));

    // Opening the dialog does not interrupt anything: the state stays RunCalibration and the
    // procedure goes on until YES is pressed.
    PowerButton();
    EXPECT_EQ(State(), "RunCalibration");
    // YES waits for a blower that can be stopped.
    ASSERT_TRUE(AdvanceUntil([this] { return LayerShown("$[RightButton]"); }, 10s));
    DialogRight();  // YES
    EXPECT_EQ(Domain(), "MenuScreen");
    EXPECT_EQ(Audited("Calibration was aborted by user").size(), 1U);
    // The procedure has to be stopped as soon as the menu is reached, whereas the blower gets up
    // to 10 s of virtual time to come to rest.
    EXPECT_FALSE(factory->GetAppComponents()->GetCalibrationProcedure()->IsRunning());
    EXPECT_TRUE(AdvanceUntil([this] { return !Blowing(); }, 10s));
}

// Waiting for the anemometer, the web's confirmation does not skip the check.
TEST_F(FlowCalibrationUiTest, TheWebCannotSkipTheAnemometerCheck)
{
    factory->GetAppComponents()->GetSimulatorManager()->DisableAnemometerSimulator();
    Start(0, false, {Point("K1", 100.0F)});
    // This first confirmation answers the lid question and is legitimate; the one after it meets
    // the anemometer check and must have no effect.
    Controller().OnWebConfirmDialog();
    Advance(0s);
    ASSERT_EQ(State(), "CheckAnemometer");
    Controller().OnWebConfirmDialog();
    // The wait gives a wrongly accepted confirmation time to show itself before the state is
    // compared.
    Advance(5s);
    EXPECT_EQ(State(), "CheckAnemometer");
    EXPECT_EQ(Status(), 1);
}

// Two points As-Left with adjustment: each point adjusted, then calibrated; the
// passing run seals the instrument under user management and unseals it in
// userless mode.
TEST_F(FlowCalibrationUiTest, AnAdjustedAsLeftRunSealsUnderUserManagementAndUnsealsWithout)
{
    for (const bool managed : {true, false}) {
        SCOPED_TRACE(managed ? "user management" : "userless");
        SetUserManagement(managed);
        // Both passes of the loop write to the same audit trail, so the rows already there are
        // counted first and later comparisons look at the new ones.
        const auto pointsBefore = Audited("Calibration point").size();
        const auto passedBefore = Audited("Flow calibration passed").size();
        // The points are handed over with K2 first, yet the loop below expects K1 first: the order
        // of the list is not the order of the run.
        Start(1, true, {Point("K2", 90.0F), Point("K1", 100.0F)});
        for (const char* lid : {"K1", "K2"}) {
            ASSERT_EQ(State(), "CalibrationPreset");
            EXPECT_NE(Svg("InfoScreen").find(lid), std::string::npos);
            Controller().OnWebConfirmDialog();
            Advance(0s);
            ASSERT_TRUE(AdvanceUntilState("RunAdjustment", 30s));
            EXPECT_EQ(Controller().GetFlowCalibrationProgress().currentProcedure, "Adjustment");
            ASSERT_TRUE(AdvanceUntilState("RunCalibration", 5min));
            // Leaving RunCalibration leads to the lid question of the next point, or to the finish
            // after the last one. Either way the next turn of the loop or the wait after it takes
            // over.
            ASSERT_TRUE(AdvanceUntil([this] { return State() != "RunCalibration"; }, 3min));
        }
        // The wait also ends when the domain is left, so a run that broke off fails the checks
        // below right away rather than after the full limit.
        ASSERT_TRUE(AdvanceUntil([this] { return Status() == 2 || Domain() != "FlowCalibration"; }, 3min));
        const auto points = Audited("Calibration point");
        // Cuts off the rows of the earlier pass. In the second pass pointsBefore is 2, so the
        // comparison starts at the third row.
        EXPECT_EQ(std::vector<std::string>(points.begin() + static_cast<long>(pointsBefore), points.end()),
                  (std::vector<std::string>{"K1, 100 SLPM, As-Left", "K2, 90 SLPM, As-Left"}));
        const auto certificate = Head()->GetFlowCertificateAsLeft();
        ASSERT_TRUE(certificate);
        // An As-Left run with an adjustment stamps its own time as the last adjustment, so the
        // date can be neither absent nor zero.
        EXPECT_NE(CertificateJson::GetInt64(*certificate, "Calibration", "LastAdjustmentDate"), 0);
        // A failed run touches the seal in neither mode, so the seal says something only after a
        // passed one. The count has to have grown by exactly one, as the first pass leaves its own
        // row behind.
        if (Audited("Flow calibration passed").size() == passedBefore + 1) {
            EXPECT_EQ(Head()->IsDeviceSealed(), managed);
        } else {
            ADD_FAILURE() << "the simulated run did not pass; the seal was left";
        }
        Ok();
        ASSERT_EQ(Domain(), "MenuScreen") << AllAudited();
    }
}

// A logout asked over REST during a calibration is carried out once its result
// is shown: the certificate went out first, the result stays, and the next
// user logs in on the web, nobody touching the screen.
TEST_F(FlowCalibrationUiTest, ALogoutAskedDuringTheCalibrationIsCarriedOutAtItsResult)
{
    SetUserManagement(true);
    const auto users = factory->GetAppComponents()->GetUserManager();
    const std::string sa = LogIn("sa", kesto::UserType::kSysAdmin);
    // Kept because the question later is whether this very session has ended, not whether anybody
    // is logged in.
    const user::SessionId session = lastSession;
    Start(0, false, {Point("K1", 100.0F)});
    Ok();
    ASSERT_TRUE(AdvanceUntilState("RunCalibration", 30s));
    // The answer 429 stands for busy: the request is remembered and carried out later, while the
    // session stays valid for now.
    EXPECT_EQ(Post("/api/user-manager/logout-session", "", sa).status, 429);
    EXPECT_TRUE(users->IsLoggedIn(session)) << "the calibration is under way";

    // No screen is touched and no second request is sent in this wait, so the logout can only come
    // from the one asked for above.
    ASSERT_TRUE(AdvanceUntil([&] { return !users->IsLoggedIn(session); }, 5min));
    EXPECT_EQ(State(), "CalibrationFinished");
    EXPECT_EQ(Status(), 2) << "carried out at the result, not before it";
    EXPECT_EQ(Audited("Flow calibrated").size(), 1U);
    // Shows that the finish state admits a login once its result is up. Up to that moment it
    // refuses to open a session.
    EXPECT_TRUE(NextUserLogsInWithin("ua", kesto::UserType::kUserAdmin, 60s));
    EXPECT_EQ(State(), "CalibrationFinished") << "the result holds no login";
}

// The finish waits for its own certificate job: reports of jobs others started
// neither end the run nor show the result early.
TEST_F(FlowCalibrationUiTest, TheFinishActsOnlyOnTheHeadJobsItStarted)
{
    // With user management on and type 0 no seal job follows, so the certificate is the one job
    // this run waits for at its end.
    SetUserManagement(true);
    Start(0, false, {Point("K1", 100.0F)});
    Ok();
    ASSERT_TRUE(AdvanceUntilState("CalibrationFinished", 3min));
    auto* jobs = Head()->GetAsyncJobCompleted();
    // Unfiltered, the failed report would send the run into the error domain and the successful
    // one would show the result before the certificate is stored. Both are emitted on the head's
    // own signal, as real jobs would be.
    jobs->Emit(false, gas::SimpleHeadControllerAsyncJob::SetConfiguration);
    jobs->Emit(true, gas::SimpleHeadControllerAsyncJob::SealDevice);
    kesto::testing::RunUntilIdle();
    EXPECT_EQ(Domain(), "FlowCalibration");
    // Status 1 proves that neither report was taken for the awaited one; status 2 comes below with
    // the real certificate job.
    EXPECT_EQ(Status(), 1);
    ASSERT_TRUE(AdvanceUntil([this] { return Status() == 2; }, 30s)) << Domain() << AllAudited();
    EXPECT_TRUE(Head()->GetFlowCertificateAsFound());
}

// An abort dialog left open while the point ends is closed with it: the next
// point's screen shows, and its buttons work.
TEST_F(FlowCalibrationUiTest, ADialogOpenWhenThePointEndsGivesWayToTheNextPoint)
{
    Start(0, false, {Point("K1", 100.0F), Point("K2", 100.0F)});
    Ok();
    ASSERT_TRUE(AdvanceUntilState("RunCalibration", 30s));
    // Needed for the YES layer checked next, which appears only once the head is past starting.
    ASSERT_TRUE(AdvanceUntil([this] { return !IsHeadStarting(); }, 30s));
    PowerButton();
    ASSERT_TRUE(LayerShown("$[RightButton]"));
    // The dialog stays unanswered on purpose while virtual time carries the first point to its
    // end.
    ASSERT_TRUE(AdvanceUntilState("CalibrationPreset", 2min));
    EXPECT_NE(Svg("InfoScreen").find("K2"), std::string::npos);
    EXPECT_EQ(Status(), 3);
    // The touch has to reach the new lid question. A dialog still lying on top would swallow it,
    // and the status would stay at 3.
    Ok();
    EXPECT_EQ(Status(), 1);
    EXPECT_NE(State(), "CalibrationPreset");
    // The power button now opens a fresh dialog rather than closing a stale one.
    PowerButton();
    DialogRight();
    EXPECT_EQ(Domain(), "MenuScreen");
    // One row, although the dialog was opened twice: the first one was closed by the end of the
    // point and not by the operator.
    EXPECT_EQ(Audited("Calibration was aborted by user").size(), 1U);
}

// Left without the procedure's end, by an error the state is told of, the run
// does not leave the shared procedure driving the head.
TEST_F(FlowCalibrationUiTest, LeavingARunForAnErrorStopsItsProcedure)
{
    Start(0, false, {Point("K1", 100.0F)});
    Ok();
    ASSERT_TRUE(AdvanceUntilState("RunCalibration", 30s));
    const auto procedure = factory->GetAppComponents()->GetCalibrationProcedure();
    // Waits until the procedure is well under way, so that there is something to stop when the
    // state is left.
    ASSERT_TRUE(AdvanceUntil([&] { return procedure->GetCurrentStepIndex().value_or(0) >= 2; }, 1min));
    ASSERT_TRUE(procedure->IsRunning());
    // The error goes straight to the state, past the procedure, which therefore does not know that
    // its run is over. It is left to the state's OnExit to abort it.
    Controller().GetCurrentState()->OnError(static_cast<kesto::ErrorCode>(-82047));
    Advance(0s);
    EXPECT_EQ(Domain(), "Error");
    EXPECT_FALSE(procedure->IsRunning());
    EXPECT_TRUE(AdvanceUntil([this] { return !Blowing(); }, 10s));
}

// One As-Found point in the form the start route expects. Slot 2 and lid K1 turn up again in the
// certificate read at the end of the REST test.
constexpr const char* kAsFoundBody =
    R"({"calibrationType":0,"performAdjustment":false,"calibrationPoints":[)"
    R"({"slot":2,"lidType":"K1","operationalUnit":"LPM","targetFlowRate":100.0}]})";

// Started, followed and signed over REST, confirmed as a browser confirms.
TEST_F(FlowCalibrationUiTest, AnAsFoundRunOverRestIsFollowedThenItsCertificateReadAndSigned)
{
    SetUserManagement(true);
    const std::string engineer = BrowserSession("sam", kesto::UserType::kServiceEngineer);
    // Asked before any run to pin down what an idle instrument answers: status 0 and no procedure
    // name.
    const auto idle = JsonOf(Get("/api/flow-calibration/progress", engineer));
    EXPECT_EQ(idle["status"].asInt(), 0);
    EXPECT_EQ(idle["currentProcedure"].asString(), "");
    EXPECT_EQ(Get("/api/flow-calibration/certificate/as-found", engineer).body,
              "ErrMsg:No as-found certificate available");

    const auto start = Post("/api/flow-calibration/start", kAsFoundBody, engineer);
    EXPECT_EQ(start.status, 200);
    EXPECT_EQ(start.body, "OK");
    Advance(0s);
    ASSERT_EQ(State(), "CalibrationPreset");
    EXPECT_EQ(JsonOf(Get("/api/flow-calibration/progress", engineer))["status"].asInt(), 3);
    EXPECT_NE(Svg("InfoScreen").find("K1"), std::string::npos);
    // The lid question already counts as a run under way, so a second start is refused with 429
    // instead of replacing the first.
    const auto busy = Post("/api/flow-calibration/start", kAsFoundBody, engineer);
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.body, "Err:Failed to start flow certificate. Instrument is busy");

    Controller().OnWebConfirmDialog();  // the browser's confirmation of the lid
    Advance(0s);
    EXPECT_EQ(JsonOf(Get("/api/flow-calibration/progress", engineer))["status"].asInt(), 1);
    ASSERT_TRUE(AdvanceUntilState("RunCalibration", 30s));
    // Starting from -1 lets step 0 count as well. Only a rise is counted: polls answering 0, 0, 1,
    // 2 give three steps seen, however often a step repeats.
    int lastStep = -1;
    int stepsSeen = 0;
    // The bound of 600 polls, one per virtual second, ends the loop if the state hangs; the check
    // on the status afterwards then reports it.
    for (int i = 0; i < 600 && State() == "RunCalibration"; ++i) {
        const auto progress = JsonOf(Get("/api/flow-calibration/progress", engineer));
        if (progress["currentProcedure"].asString() == "Calibration" && progress["currentStep"].asInt() > lastStep) {
            lastStep = progress["currentStep"].asInt();
            ++stepsSeen;
            EXPECT_EQ(progress["status"].asInt(), 1);
            EXPECT_EQ(progress["calibrationType"].asInt(), 0);
            // Steps are reported from 0, so the count has to be greater than any index seen.
            EXPECT_GT(progress["stepCount"].asInt(), lastStep);
        }
        Advance(1s);
    }
    EXPECT_GE(stepsSeen, 3) << "the steps count up";
    ASSERT_TRUE(AdvanceUntil([this] { return Status() == 2; }, 1min));
    EXPECT_EQ(JsonOf(Get("/api/flow-calibration/progress", engineer))["status"].asInt(), 2);
    Ok();
    ASSERT_EQ(Domain(), "MenuScreen");

    const auto read = JsonOf(Get("/api/flow-calibration/certificate/as-found", engineer));
    EXPECT_EQ(read["certificateType"].asString(), "As-Found");
    EXPECT_EQ(read["calibrationUserName"].asString(), "");
    ASSERT_EQ(read["measurementsLidType"].size(), 1U);
    EXPECT_EQ(read["measurementsLidType"][0].asString(), "K1");
    EXPECT_EQ(read["measurementsSlot"][0].asString(), "2");
    // The 20 characters cut off are the length of "Certificate number: ", the text the finish
    // state puts before the id in its audit row.
    EXPECT_EQ(read["calibrationCertificateId"].asString(), Audited("Flow calibrated")[0].substr(20));
    EXPECT_EQ(read["customerAddress"]["line1"].asString(), "");

    // Another user's name, then a wrong password: no signing, no error.
    EXPECT_EQ(Post("/api/flow-calibration/sign-certificate/as-found",
                   R"({"uniqueUserName":"eve","encryptedPassword":")" + Sealed("sam", "secret-sam-7Q") + "\"}",
                   engineer)
                  .body,
              R"({"success":false})");
    // A password that is sealed correctly but wrong is answered with success false, whereas the
    // next request cannot be unsealed at all and gets an error text.
    EXPECT_EQ(Post("/api/flow-calibration/sign-certificate/as-found",
                   R"({"uniqueUserName":"sam","encryptedPassword":")" + Sealed("sam", "wrong") + "\"}", engineer)
                  .body,
              R"({"success":false})");
    EXPECT_EQ(Post("/api/flow-calibration/sign-certificate/as-found",
                   R"({"uniqueUserName":"sam","encryptedPassword":"AAAA"})", engineer)
                  .body,
              "ErrMsg:Invalid credentials");
    // The As-Left certificate does not exist: no success is promised for it.
    const auto noAsLeft = Post("/api/flow-calibration/sign-certificate/as-left",
                               R"({"uniqueUserName":"sam","encryptedPassword":")" + Sealed("sam", "secret-sam-7Q") +
                                   "\"}",
                               engineer);
    EXPECT_EQ(noAsLeft.status, 400);
    EXPECT_EQ(noAsLeft.body, "ErrMsg:Failed to sign as-left calibration certificate");

    // Sealed anew for this attempt, so that it carries the nonce the session holds after the
    // refused ones.
    const std::string credentials =
        R"({"uniqueUserName":"sam","encryptedPassword":")" + Sealed("sam", "secret-sam-7Q") + "\"}";
    const auto signedNow = Post("/api/flow-calibration/sign-certificate/as-found", credentials, engineer);
    EXPECT_EQ(signedNow.status, 200);
    EXPECT_EQ(signedNow.body, R"({"success":true})");
    // The answer above confirms that the signing was accepted; the head stores it in a job of its
    // own, so the certificate is read repeatedly until the name appears.
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            return JsonOf(Get("/api/flow-calibration/certificate/as-found", engineer))["calibrationUserName"] ==
                   "Anna Berg";
        },
        30s));
    EXPECT_EQ(Audited("Certificate signed").size(), 1U);
    // Signed once: a second signing is refused, not told it succeeded.
    const auto again = Post("/api/flow-calibration/sign-certificate/as-found",
                            R"({"uniqueUserName":"sam","encryptedPassword":")" + Sealed("sam", "secret-sam-7Q") +
                                "\"}",
                            engineer);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, "ErrMsg:Failed to sign as-found calibration certificate");
}

// A browser's relay as the anemometer: answers every request of the instrument
// through the socket with fixed readings until the file "stop" appears, then
// prints how many requests of each kind it answered.
constexpr const char* kRelay = R"PY(
import json, os, sys, time
import websocket

PORT, TOKEN, STOP = int(sys.argv[1]), sys.argv[2], sys.argv[3]
REPLIES = {
    "SELI": {"COMMAND": "SELI", "SETTER": False, "LINK": True},
    "DINF": {"COMMAND": "DINF", "SETTER": False, "HWVERSION": 3, "FWVERSION": 2.5, "PCBVERSION": 4,
             "REGSERIAL": 4711, "PCBSERIAL": "P-9", "CALIBINTERVAL": 365,
             "MANIFACDATE": "2020-01-02T03:04:05 +01:00", "REGDATETIME": "2020-01-03T03:04:05 +01:00",
             "CALIBDATETIME": "2099-01-04T03:04:05 +01:00", "RUNTIME": 77, "IMPDAMP_LIMIT": 0.25},
    "DLOG": {"COMMAND": "DLOG", "SETTER": False, "EventsList": []},
    "CUME": {"COMMAND": "CUME", "SETTER": False, "ROTTIME": 0.0, "ROTTIMEAVERAGED": 0.0, "STDDEVLMIN": 0.0,
             "PRESSURE": 1001.5, "TEMPERATURE": [21.0, 23.0], "FLOWLPM": 97.25},
}
ws = websocket.create_connection(f"ws://127.0.0.1:{PORT}/anemometer/ws", timeout=30,
                                 subprotocols=["anemometer", TOKEN])
ws.settimeout(0.2)
answered = {}
while not os.path.exists(STOP):
    try:
        request = json.loads(ws.recv())
    except websocket.WebSocketTimeoutException:
        continue
    command = request["COMMAND"]
    answered[command] = answered.get(command, 0) + 1
    ws.send(json.dumps(REPLIES[command]) + "\r\n")
ws.close()
print(json.dumps(answered, sort_keys=True))
)PY";

// During a run started over REST the browser that started it relays the
// anemometer through the WebSocket; the run ends on its readings.
TEST_F(FlowCalibrationUiTest, ARunCompletesOnTheReadingsOfABrowsersWebSocketAnemometer)
{
    SetUserManagement(true);
    const std::string engineer = BrowserSession("sam", kesto::UserType::kServiceEngineer);
    const std::string token =
        factory->GetAppComponents()->GetUserManager()->GetSessionToken(sessions["sam"]).value_or("");
    const auto anemometer = factory->GetAppComponents()->GetAnemometerController();
    // With the simulator off, the socket is the one source of readings left, so a completed run
    // proves that the relay's answers were used.
    factory->GetAppComponents()->GetSimulatorManager()->DisableAnemometerSimulator();
    Advance(0s);
    // The script needs Python's websocket module on the machine that runs the test; its error
    // output is captured below and ends up in the failure message.
    dir.WriteFile("relay.py", kRelay);

    ASSERT_EQ(Post("/api/flow-calibration/start", kAsFoundBody, engineer).status, 200);
    Advance(0s);
    Controller().OnWebConfirmDialog();
    Advance(0s);
    // Without an answering anemometer the state waits here, which gives the relay time to connect.
    ASSERT_EQ(State(), "CheckAnemometer");

    // The arguments are the port, the session token and the path of the stop file, in the order in
    // which the script reads them.
    const std::string command = "/usr/bin/python3 " + (dir / "relay.py") + " " + std::to_string(server->GetPort()) +
                                " " + token + " " + (dir / "stop") + " 2>&1";
    // Reading the pipe blocks until the script ends, and this thread has to keep serving the
    // socket meanwhile, so the script gets a thread of its own. The command is captured by value
    // and does not depend on the locals here.
    auto relay = std::async(std::launch::async, [command] {
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return std::make_pair(-1, output);
        }
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        // pclose waits for the script and returns its exit status; 0 is what the test expects, and
        // -1 above stands for a script that could not be started.
        return std::make_pair(pclose(pipe), output);
    });
    // Virtual time moves only once the relay has answered what was asked.
    const auto gap = anemometer->GetSentRequestCount() - anemometer->GetDecodedReplyCount();
    // gap is the number of requests that had gone unanswered before the relay came. With 12 sent
    // and 10 decoded it is 2; at 13 and 10 the loop waits, at 13 and 11 it goes on. It also waits
    // while the check has no anemometer yet, and gives up after 30 real seconds or when the script
    // has ended.
    const auto settle = [&] {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while ((anemometer->GetSentRequestCount() - anemometer->GetDecodedReplyCount() > gap ||
                State() == "CheckAnemometer") &&
               std::chrono::steady_clock::now() < end &&
               relay.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            // Handles the events that are ready, among them the socket's. The 1 ms wait on the
            // relay in the condition above keeps the loop from spinning.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            mainloop->Advance(0s);
        }
    };
    // Settling comes before each half second, so a reading cannot time out merely because the
    // relay's real answer is slower than the virtual clock. At most 300 virtual seconds pass this
    // way.
    for (int i = 0; i < 600 && Status() != 2 && Domain() == "FlowCalibration"; ++i) {
        settle();
        Advance(500ms);
    }
    ASSERT_EQ(Status(), 2) << State() << "\n" << AllAudited();
    EXPECT_EQ(Audited("Anemometer web link taken").size(), 1U);

    dir.WriteFile("stop", "");
    // The loop has to keep running while the script closes its socket, otherwise both sides could
    // wait for each other.
    const auto [status, output] = web::testing::AwaitWithLoop(relay);
    EXPECT_EQ(status, 0) << output;
    Json::Value answered;
    ASSERT_TRUE(CertificateJson::Parse(output, answered)) << output;
    // The device information is asked once for the whole run, whereas the measurement is asked
    // again for each reading.
    EXPECT_EQ(answered["DINF"].asInt(), 1) << output;
    EXPECT_GE(answered["CUME"].asInt(), 4) << output;

    const auto certificate = JsonOf(Get("/api/flow-calibration/certificate/as-found", engineer));
    // The relay's readings: its pressure, the mean of its two temperatures, its
    // device; its flow of 97.25 taken to standard conditions.
    ASSERT_EQ(certificate["referenceMeasurementsFlow"].size(), 1U) << certificate.toStyledString();
    // Worked out: 97.25 times 1001.5 / 1013.25 times 293.15 / 295.15 gives about 95.47. The 295.15
    // is the mean temperature of 22 degrees in kelvin.
    EXPECT_NEAR(certificate["referenceMeasurementsFlow"][0].asFloat(), 95.47F, 0.01F);
    EXPECT_FLOAT_EQ(certificate["referenceMeasurementsPressure"][0].asFloat(), 1001.5F);
    EXPECT_FLOAT_EQ(certificate["referenceMeasurementsTemperature"][0].asFloat(), 22.0F);
    EXPECT_EQ(certificate["referenceDeviceSerialNumber"][0].asString(), "4711");
    Ok();
    EXPECT_EQ(Domain(), "MenuScreen");
    // After the run no socket is taken any more.
    EXPECT_NE(Get("/anemometer/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + engineer).status, 101);
}

// The simulator's routes on the simulated head: the ambient conditions a page
// sets reach the values it polls no faster than the poll period, and a
// simulated exception reaches the head's error like a real one.
TEST_F(FlowCalibrationUiTest, TheSimulatorRoutesSteerTheSimulatedHead)
{
    SetUserManagement(true);
    const std::string engineer = BrowserSession("sam", kesto::UserType::kServiceEngineer);
    EXPECT_EQ(Get("/api/simulator", engineer).body, R"({"simulation":true})");
    EXPECT_EQ(Get("/api/simulator", "").status, 401);
    // Reads the polled values anew through the REST API on every call, so each call counts as one
    // poll of the page.
    const auto pressure = [&] { return JsonOf(Get("/api/simulator/values", engineer))["ambient_conditions"]["pressure"]; };
    // The simulated head's first ambient reading comes back from its own thread,
    // on real time: waited for without moving the virtual clock, whose polls the
    // counting below measures.
    const auto readBy = std::chrono::steady_clock::now() + 60s;
    // The limit is in real time as well, because a virtual deadline would not pass while the clock
    // is held still.
    while (!pressure().isNumeric() && std::chrono::steady_clock::now() < readBy) {
        local_ui::testing::RunFor(20ms);
    }
    const auto before = pressure();
    ASSERT_TRUE(before.isNumeric()) << "no ambient reading within a minute";
    EXPECT_EQ(Post("/api/simulator/ambient-conditions", R"({"pressure":888.5,"temperature":21,"relativeHumidity":40})",
                   engineer)
                  .body,
              "OK");
    // This route gives back what was set at once, while the values route still answers with the
    // earlier reading.
    EXPECT_FLOAT_EQ(JsonOf(Get("/api/simulator/ambient-conditions", engineer))["pressure"].asFloat(), 888.5F);
    // Polled every 0.5 s, the head is asked again only once 2 s have passed.
    int stale = 0;
    // The polls at 0, 0.5, 1 and 1.5 s still give the old value and are counted. The one at 2 s
    // gets the new value and ends the loop with stale at 4. Eight turns at most keep a value that
    // never changes from looping forever.
    for (int i = 0; i < 8 && pressure() == before; ++i) {
        ++stale;
        Advance(500ms);
    }
    EXPECT_EQ(stale, 4) << "polls answered from the values read first";
    EXPECT_FLOAT_EQ(pressure().asFloat(), 888.5F);

    // Exceptions: out of range refused, a detection warning is no exception, -1 clears.
    EXPECT_EQ(Post("/api/simulator/exception", R"({"exception_type":30,"message":"x"})", engineer).body,
              "ErrMsg:Invalid head exception");
    EXPECT_EQ(Post("/api/simulator/exception", R"({"exception_type":-2,"message":"x"})", engineer).status, 400);
    // Type 28 is accepted, yet the route goes on reporting -1, as a warning of this kind is not
    // held as an exception.
    EXPECT_EQ(Post("/api/simulator/exception", R"({"exception_type":28,"message":"filter"})", engineer).body, "OK");
    EXPECT_EQ(Get("/api/simulator/exception", engineer).body, R"({"exception_type":-1,"message":null})");
    EXPECT_EQ(Post("/api/simulator/exception", R"({"exception_type":5,"message":"five"})", engineer).body, "OK");
    EXPECT_EQ(Get("/api/simulator/exception", engineer).body, R"({"exception_type":5,"message":"five"})");
    // The head's error is picked up by polling, so it appears only after some virtual time has
    // passed.
    ASSERT_TRUE(AdvanceUntil(
        [&] { return JsonOf(Get("/api/errors", ""))["head"]["code"].asInt() == 5; }, 30s));
    EXPECT_EQ(JsonOf(Get("/api/errors", ""))["head"]["description"].asString(), "Ambient Sensor Not Responding");
    EXPECT_EQ(Post("/api/simulator/exception", R"({"exception_type":-1})", engineer).body, "OK");
    EXPECT_EQ(Get("/api/simulator/exception", engineer).body, R"({"exception_type":-1,"message":null})");
}

// Who may calibrate, and the start body's refusals in their order.
TEST_F(FlowCalibrationUiTest, TheRoutesAdmitOnlyCalibratorsAndRefuseBadStarts)
{
    SetUserManagement(true);
    const std::string operatorUser = BrowserSession("otto", kesto::UserType::kUserAdmin);
    // A logged-in user without the right is told so with 400; a missing or unusable token gets 401
    // further down.
    const auto refused = Get("/api/flow-calibration/progress", operatorUser);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "ErrMsg:User has no access rights");
    EXPECT_EQ(Post("/api/flow-calibration/start", kAsFoundBody, operatorUser).status, 400);
    EXPECT_EQ(Domain(), "MenuScreen");
    factory->GetAppComponents()->GetUserManager()->LogOut(sessions["otto"]);
    const std::string engineer = BrowserSession("sam", kesto::UserType::kServiceEngineer);
    EXPECT_EQ(Get("/api/flow-calibration/progress", "Authorization: Basic abc\r\n").status, 401);
    EXPECT_EQ(Post("/api/flow-calibration/sign-certificate/as-left", "{}", "").status, 401);
    const auto array = Post("/api/flow-calibration/sign-certificate/as-left", "[]", "");
    EXPECT_EQ(array.status, 500) << "a bad body is told before the missing header";

    struct Case {
        const char* body;
        int status;
        const char* text;
    };
    // The cases follow the order of the checks: no object at all, no type, no points, an empty
    // list of points, an unknown type, and last a point without its flow. The second body also has
    // no points, yet the type is what it is refused for.
    for (const auto& c : {
             Case{"null", 400, "Missing valid body parameter 'start_calibration_data'"},
             Case{R"({"calibrationPoints":[]})", 400, "ErrMsg:FlowCalibration type is required!"},
             Case{R"({"calibrationType":1})", 400, "ErrMsg:FlowCalibration points are required"},
             Case{R"({"calibrationType":1,"calibrationPoints":[]})", 400, "ErrMsg:FlowCalibration points are required"},
             Case{R"({"calibrationType":3,"calibrationPoints":[{"slot":1,"lidType":"K","targetFlowRate":50}]})", 400,
                  "ErrMsg:Invalid calibration type"},
             Case{R"({"calibrationType":1,"calibrationPoints":[{"slot":1,"lidType":"K"}]})", 400,
                  "ErrMsg:Invalid calibration point"},
         }) {
        SCOPED_TRACE(c.body);
        const auto answer = Post("/api/flow-calibration/start", c.body, engineer);
        EXPECT_EQ(answer.status, c.status);
        // Searches for the text instead of comparing the whole body, so additions around it do not
        // break the case.
        EXPECT_NE(answer.body.find(c.text), std::string::npos) << answer.body;
    }
    // None of the refused bodies may have started a run.
    EXPECT_EQ(Domain(), "MenuScreen");
    // No configured point: an empty list.
    EXPECT_EQ(Get("/api/flow-calibration/calibration-points", engineer).body, "[]");
}

// The three accepted spellings name the same moment, since 19:43:37 at an offset of one hour is
// 18:43:37 UTC. An offset without minutes is not accepted and gives 0, as unreadable text does.
TEST(AnemometerCalibrationDate, OffsetsAreReadAndTheIntervalDoesNotOverflow)
{
    using core::AppStateCheckAnemometer;
    EXPECT_EQ(AppStateCheckAnemometer::ParseCalibrationDate("2030-07-14T19:43:37 +0100"), 1910285017);
    EXPECT_EQ(AppStateCheckAnemometer::ParseCalibrationDate("2030-07-14T19:43:37+01:00"), 1910285017);
    EXPECT_EQ(AppStateCheckAnemometer::ParseCalibrationDate("2030-07-14T18:43:37 Z"), 1910285017);
    EXPECT_EQ(AppStateCheckAnemometer::ParseCalibrationDate("2030-07-14T19:43:37 +01"), 0);
    EXPECT_EQ(AppStateCheckAnemometer::ParseCalibrationDate("garbage"), 0);
    AnemometerDeviceInformation info;
    info.calibDateTime = "2030-07-14T18:43:37Z";
    info.calibInterval = 30000;  // past the 32-bit seconds
    // 30000 days are 2592000000 seconds, more than the 2147483647 a signed 32-bit integer holds,
    // so the product has to be computed in 64 bits. With an interval of 0 the expiry falls on the
    // calibration date itself.
    EXPECT_EQ(AppStateCheckAnemometer::GetCalibrationExpirationDate(info), 1910285017LL + 30000LL * 86400);
    info.calibInterval = 0;
    EXPECT_EQ(AppStateCheckAnemometer::GetCalibrationExpirationDate(info), 1910285017LL);
}

TEST(CalibrationPointAudit, TheFlowIsTruncated)
{
    // Rounding would give 100 here. The negative flow below tells truncation from rounding down:
    // -2.5 becomes -2 and not -3. That point also shows the other unit, and type 7 shows the text
    // for a type that does not exist.
    EXPECT_EQ(core::AppStateRunFlowCalibration::AuditParameter(gas::CalibrationPoint("K1", 99.9F), 1),
              "K1, 99 SLPM, As-Left");
    EXPECT_EQ(core::AppStateRunFlowCalibration::AuditParameter(gas::CalibrationPoint("K1", -2.5F, 1), 7),
              "K1, -2 LPM, Invalid type");
}

}  // namespace
}  // namespace korvan::testing
