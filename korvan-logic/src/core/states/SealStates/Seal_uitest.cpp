/*
 * Drives the seal state by touches, web and power button calls on advanced time, and checks
 * domains, layers, pixels, log lines and audit rows. Most tests use a fake head that just records
 * requests, so each job stays open until the test emits its completion. The last fixture puts the
 * simulated head behind the real controller instead, where jobs finish while the loop settles. In
 * both, the seal domain must be entered and its read completed before the screen can be touched.
 */
#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/states/OperatorStatesUiFixture.h"
#include "kesto-utils/Signal.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/core/domains/StateDomainSeal.h"
#include "korvan-logic/gas/SimpleHeadController.h"
#include "korvan-logic/gas/simulator/SimpleHeadCommandsSim.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;
using Job = gas::SimpleHeadControllerAsyncJob;

// A powered head whose certificate read and unseal the test completes.
class SealHead : public FakeHeadController {
public:
    explicit SealHead(std::shared_ptr<kesto::IMainloop> mainloop) : jobs(std::move(mainloop))
    {
        power->state = SimpleHeadPowerStateId::Ready;
    }
    // The state connects to this signal, and the fixture's Complete emits on it.
    kesto::Signal<bool, Job>* GetAsyncJobCompleted() override { return &jobs; }
    // Counts the request and completes nothing, so a test can look at the state while the read is
    // still open.
    void InitCertificateDataAsync() override { ++reads; }
    // Keeps the force flag of each request, so that one comparison with {false} checks both the
    // number of requests and that none was forced.
    void UnsealDeviceAsync(bool force) override { unseals.push_back(force); }
    bool IsDeviceSealed() override { return sealed; }
    // The state asks for these values as it exits, so the counter shows how often a seal state was
    // left.
    std::optional<gas::CurrentMeasurementValues> GetCurrentMeasurementValuesIfHeadReady() override
    {
        ++polls;
        return std::nullopt;
    }

    kesto::Signal<bool, Job> jobs;
    int reads = 0;
    std::vector<bool> unseals;
    bool sealed = true;
    int polls = 0;
};

// Enters the seal domain with a SealHead and names the touches and completions that the tests are
// built from.
class SealUiTest : public OperatorStatesUiTest {
protected:
    std::shared_ptr<FakeHeadController> CreateHead() override
    {
        // Kept in its own type as well, because the counters, the seal flag and the signal are not
        // reachable through the returned base pointer.
        sealHead = std::make_shared<SealHead>(mainloop);
        return sealHead;
    }
    // A failed ASSERT leaves just this helper; the calling test runs on.
    void EnterSeal()
    {
        controller->ChangeToDomainSeal();
        Settle();
        ASSERT_EQ(State(), "BreakSeal");
    }
    void Complete(bool success, Job job)
    {
        sealHead->jobs.Emit(success, job);
        Settle();
    }
    // The seal read, the head sealed: the seal screen is up.
    void ShowSealScreen()
    {
        EnterSeal();
        // One read shows that the head initialization has already returned to the state, since
        // OnEnter itself requests none.
        ASSERT_EQ(sealHead->reads, 1);
        Complete(true, Job::InitCertificateData);
        ASSERT_EQ(State(), "BreakSeal");
    }
    std::string Seal() { return Svg("SealScreen"); }
    // Unseal and Yes lie on the same spot, so the visible layer decides which of the two a touch
    // reaches.
    void Unseal() { Touch("SealScreen", 238, 184); }
    void No() { Touch("SealScreen", 82, 184); }
    void Yes() { Touch("SealScreen", 238, 184); }
    // The framed picture area as the display shows it.
    std::vector<unsigned> Display()
    {
        const auto picture = local_ui::testing::Capture(*window);
        std::vector<unsigned> pixels;
        // Takes every second pixel from row 26 down, which gives 107 rows of 160 samples, 17120
        // values in all. The rows above are left out of the comparison.
        for (int y = 26; y < 240; y += 2) {
            for (int x = 0; x < 320; x += 2) {
                pixels.push_back(local_ui::testing::PixelAt(picture, x, y));
            }
        }
        return pixels;
    }

    std::shared_ptr<SealHead> sealHead;
};

TEST_F(SealUiTest, AnUnsealedHeadGoesOnWithoutTheScreenOrTheTimer)
{
    EnterSeal();
    Complete(true, Job::InitCertificateData);
    // The first entry found a sealed head and stayed. Entering the domain again leaves that state,
    // which is the first poll; the unsealed read then leaves the second one, which makes two.
    sealHead->sealed = false;
    controller->ChangeToDomainSeal();
    Settle();
    Complete(true, Job::InitCertificateData);
    EXPECT_NE(Domain(), "Seal");
    EXPECT_TRUE(log.Contains("-> AppStart"));
    // Longer than the 120 s the state falls back to without configurations.
    Advance(200s);
    EXPECT_NE(Domain(), "PowerOff");
    EXPECT_EQ(sealHead->polls, 2) << "the head's values asked once on each exit";
}

TEST_F(SealUiTest, UnsealNoYesAndTheHeadAccepts)
{
    ShowSealScreen();
    EXPECT_TRUE(LayerShown(Seal(), "$[Seal]"));
    EXPECT_FALSE(LayerShown(Seal(), "$[Confirm]"));
    local_ui::testing::SaveScreenshot(*window, "SealScreen-seal");
    Unseal();
    EXPECT_FALSE(LayerShown(Seal(), "$[Seal]"));
    EXPECT_TRUE(LayerShown(Seal(), "$[Confirm]"));
    local_ui::testing::SaveScreenshot(*window, "SealScreen-confirm");
    No();
    EXPECT_TRUE(LayerShown(Seal(), "$[Seal]"));
    EXPECT_TRUE(sealHead->unseals.empty());
    No();  // hidden with its layer
    Unseal();
    Yes();
    EXPECT_EQ(sealHead->unseals, std::vector<bool>{false});
    EXPECT_FALSE(LayerShown(Seal(), "$[Confirm]"));
    Yes();  // the confirmation is gone: no second unseal
    EXPECT_EQ(sealHead->unseals.size(), 1U);

    // Cleared after the touches, so that what sets it again is the completion of the unseal.
    globalStatus->refreshRequested = false;
    Complete(true, Job::UnsealDevice);
    EXPECT_TRUE(globalStatus->refreshRequested);
    EXPECT_TRUE(log.Contains("Unseal async, success: 1"));
    EXPECT_TRUE(log.Contains("-> AppStart"));
    EXPECT_EQ(CountRows("7|Calibration seal broken"), 1);
}

// The audit row is written before the state turns to the error, so a refused break leaves both.
TEST_F(SealUiTest, ARefusedUnsealIsAnErrorAndAudited)
{
    ShowSealScreen();
    Unseal();
    Yes();
    Complete(false, Job::UnsealDevice);
    EXPECT_EQ(Domain(), "Error");
    EXPECT_NE(Svg("ErrorScreen").find("46586"), std::string::npos);
    EXPECT_EQ(CountRows("7|Calibration seal break failed"), 1);
}

// The head reports unsealed here, so each completion tests one condition. A successful
// SetCertificate would lead to the application start if it were taken for the read, and the failed
// read must show the screen although the seal flag is off.
TEST_F(SealUiTest, AFailedReadShowsTheScreenAndOtherJobsAreIgnored)
{
    sealHead->sealed = false;
    EnterSeal();
    Complete(true, Job::SetCertificate);
    Complete(false, Job::InitCertificateData);
    EXPECT_EQ(State(), "BreakSeal");
    EXPECT_TRUE(LayerShown(Seal(), "$[Seal]"));
}

TEST_F(SealUiTest, NobodyAnsweringPowersOffOnceTheHeadIsIdle)
{
    // Must be set before the screen is shown, because the state reads the time-out when the
    // certificate read completes.
    configurationFile->GetJson()["SealedTimeout"] = 2;
    head->state = gas::SimpleHeadState::Measuring;
    ShowSealScreen();
    // One millisecond short of the 2 s wait nothing is logged. The next one brings the first
    // time-out, and the four polls after it find the head still busy without logging again.
    Advance(1999ms);
    EXPECT_EQ(log.Count("Unable to Power Off"), 0);
    Advance(1ms);
    Advance(250ms * 4);
    EXPECT_EQ(State(), "BreakSeal");
    EXPECT_EQ(log.Count("Unable to Power Off the System due to pressure on System."), 1) << "written once";
    head->state = gas::SimpleHeadState::Idle;
    Advance(250ms);
    EXPECT_EQ(Domain(), "PowerOff");
    EXPECT_EQ(log.Count("Got Timeout to shutdown the Device"), 1);
}

TEST_F(SealUiTest, AReturnFromASubroutineReadsAgainWithOneConnectionAndAFreshWait)
{
    configurationFile->GetJson()["SealedTimeout"] = 2;
    head->state = gas::SimpleHeadState::Measuring;
    ShowSealScreen();
    Advance(2s);  // busy: polling every 250 ms now
    // The backup dialog comes and goes: the state reads the head again.
    auto& state = *controller->GetCurrentState();
    // Called directly in place of a real subroutine; the state object stays the same, and with it
    // the retry flag set by the first time-out.
    state.OnPause();
    state.OnReEnter();
    Settle();
    EXPECT_EQ(sealHead->reads, 2);
    Complete(true, Job::InitCertificateData);
    // The second wait runs out with the head still busy. If the retry flag had survived the new
    // read, this time-out would return at once and start no polling, and the idle head would go
    // unnoticed.
    Advance(2s);
    head->state = gas::SimpleHeadState::Idle;
    Advance(250ms);
    EXPECT_EQ(Domain(), "PowerOff") << "the new time-out polls the head again";

    // One completion reaches the state once, however often it was re-entered.
    controller->ChangeToDomainSeal();
    Settle();
    auto& again = *controller->GetCurrentState();
    // With the return from the initialization these make three re-entries. A connection for each
    // would log the refused unseal three times instead of once.
    again.OnReEnter();
    again.OnReEnter();
    Complete(true, Job::InitCertificateData);
    Unseal();
    Yes();
    Complete(false, Job::UnsealDevice);
    EXPECT_EQ(log.Count("Unseal async, success: 0"), 1);
}

TEST_F(SealUiTest, PowerButtonOpensAndClosesTheShutDownDialog)
{
    ShowSealScreen();
    Settle();
    // The reference picture for the dialog tests: closing the dialog by the button or by NO must
    // bring back exactly these pixels. The layers of SealScreen alone would not tell which screen
    // is on the display.
    const auto sealed = Display();
    controller->OnPowerButtonPressed();
    Settle();
    EXPECT_NE(Display(), sealed);
    EXPECT_NE(Svg("DialogScreen").find("SHUT"), std::string::npos);
    controller->OnPowerButtonPressed();
    Settle();
    EXPECT_EQ(Display(), sealed);
    controller->OnPowerButtonPressed();
    Settle();
    Left();  // NO
    EXPECT_EQ(Display(), sealed);
    controller->OnPowerButtonPressed();
    Settle();
    Right();  // YES
    EXPECT_EQ(Domain(), "PowerOff");
}

// The web unseals without a touch on either layer, and still sends an unforced request. The head
// error is then handed straight to the state, which audits its code.
TEST_F(SealUiTest, AHeadErrorIsAuditedAndTheWebMayUnseal)
{
    ShowSealScreen();
    EXPECT_TRUE(controller->OnWebUnseal());
    EXPECT_EQ(sealHead->unseals, std::vector<bool>{false});
    gas::Exception exception{};
    controller->GetCurrentState()->OnHeadError(exception);
    Settle();
    EXPECT_EQ(CountRows("2|-82047"), 1);
}

// The seal screen in German, the longest of the instrument's languages.
class GermanSealUiTest : public SealUiTest {
protected:
    void SetUp() override
    {
        SealUiTest::SetUp();
        // After the window, which sets up the text domain with the settings' language.
        std::setlocale(LC_MESSAGES, "C.UTF-8");
        // gettext ignores LANGUAGE while the message locale is plain C, which is why the locale is
        // changed along with it.
        setenv("LANGUAGE", "de_DE", 1);
    }
    // Locale and environment belong to the whole process; left as they are, they would carry the
    // German texts into later tests.
    void TearDown() override
    {
        SealUiTest::TearDown();
        unsetenv("LANGUAGE");
        std::setlocale(LC_MESSAGES, "C");
    }
};

TEST_F(GermanSealUiTest, BothLayersAreTranslated)
{
    ShowSealScreen();
    EXPECT_NE(Seal().find("VERSIEGELT"), std::string::npos);
    // No text may still begin with the raw translation marker.
    EXPECT_EQ(Seal().find(">_("), std::string::npos);
    local_ui::testing::SaveScreenshot(*window, "SealScreen-seal-de_DE");
    Unseal();
    EXPECT_NE(Seal().find("wiederhergestellt"), std::string::npos);
    local_ui::testing::SaveScreenshot(*window, "SealScreen-confirm-de_DE");
}

}  // namespace
}  // namespace korvan::core::testing

namespace korvan::core::testing {
namespace {

// The head side as the desktop configuration builds it: the simulated head
// behind the real head controller, its seal-break date cleared.
class SimulatedSealUiTest : public OperatorStatesUiTest {
protected:
    // Creates both halves but does not join them yet: Initialize also needs the device keys, which
    // come from the finished components.
    std::shared_ptr<gas::ISimpleHeadController> CreateHeadController() override
    {
        auto files = std::make_shared<FileRepository>(
            std::make_shared<FileLocator>(FileLocator::Paths{simConfig.Path().string(), simScratch.Path().string(), ""}),
            nullptr, nullptr);
        simHead = std::make_shared<gas::SimpleHeadCommandsSim>(mainloop, head->power, files, report);
        headController = std::make_shared<gas::SimpleHeadController>(mainloop, report, powerManager, configurations,
                                                                     settings->GetSettingsRepository());
        return headController;
    }
    void ComponentsBuilt() override
    {
        headController->Initialize(simHead, components->GetDeviceKeys(), head->power);
        headController->SetErrorCallback(sigc::mem_fun(*controller, &AppController::OnError));
        static_cast<void>(simHead->GetState());
        // With the date at 0 the head counts as sealed, which the tests rely on. Settling
        // afterwards lets the asynchronous write finish before a test enters the domain.
        ASSERT_TRUE(simHead->SetSealBreakDateAsync({0}));
        Settle();
    }
    // The base goes first, as its objects still use the head; then the controller is released
    // before the simulated head it was initialized with.
    void TearDown() override
    {
        OperatorStatesUiTest::TearDown();
        headController.reset();
        simHead.reset();
    }
    // No completion is emitted here: the real controller finishes the read while the loop settles,
    // so the layer can be checked straight away.
    void ShowSealScreen()
    {
        controller->ChangeToDomainSeal();
        Settle();
        ASSERT_EQ(State(), "BreakSeal");
        ASSERT_TRUE(LayerShown(Svg("SealScreen"), "$[Seal]"));
    }
    void Unseal() { Touch("SealScreen", 238, 184); }
    void Yes() { Touch("SealScreen", 238, 184); }

    kesto::testing::TempDir simConfig;
    kesto::testing::TempDir simScratch;
    std::shared_ptr<gas::SimpleHeadCommandsSim> simHead;
    std::shared_ptr<gas::SimpleHeadController> headController;
};

TEST_F(SimulatedSealUiTest, ASealedHeadIsHeldUntilTwoTouchesBreakTheSeal)
{
    ShowSealScreen();
    ASSERT_TRUE(headController->IsDeviceSealed());
    Unseal();
    globalStatus->refreshRequested = false;
    // This one touch runs the whole break, from the request to the domain change. The application
    // start is passed through on the way to the login, so the log has to show it.
    Yes();
    EXPECT_FALSE(headController->IsDeviceSealed());
    EXPECT_TRUE(globalStatus->refreshRequested);
    EXPECT_EQ(Domain(), "Login") << "the application start asks for a login";
    EXPECT_TRUE(log.Contains("-> AppStart"));
    EXPECT_EQ(CountRows("7|Calibration seal broken"), 1);
}

TEST_F(SimulatedSealUiTest, ARunningBlowerRefusesTheBreak)
{
    ShowSealScreen();
    ASSERT_TRUE(simHead->StartBlower({15000}));
    // Gives the blower time to run before the touches. The refusal then comes from the simulated
    // head side, not from a completion made up by the test.
    Advance(2s);
    Unseal();
    Yes();
    EXPECT_EQ(Domain(), "Error");
    EXPECT_NE(Svg("ErrorScreen").find("46586"), std::string::npos);
    EXPECT_EQ(CountRows("7|Calibration seal break failed"), 1);
    EXPECT_TRUE(headController->IsDeviceSealed());
}

TEST_F(SimulatedSealUiTest, NobodyAnsweringPowersOffOnceWhenTheBlowerHasStopped)
{
    configurationFile->GetJson()["SealedTimeout"] = 2;
    ShowSealScreen();
    ASSERT_TRUE(simHead->StartBlower({15000}));
    // The 2 s wait ends with the blower running, which logs the error and starts the polling. The
    // further second of polls must neither power off nor log again.
    Advance(2s);
    Advance(1s);
    EXPECT_EQ(Domain(), "Seal");
    EXPECT_EQ(log.Count("Unable to Power Off the System due to pressure on System."), 1);
    ASSERT_TRUE(simHead->StopBlower());
    // The blower needs time to come to rest, so up to 20 steps of 250 ms, 5 s in all, are allowed.
    // The loop stops at the first step that leaves the seal domain.
    for (int i = 0; i < 20 && Domain() == "Seal"; ++i) {
        Advance(250ms);
    }
    EXPECT_EQ(Domain(), "PowerOff");
    EXPECT_EQ(log.Count("Got Timeout to shutdown the Device"), 1);
}

}  // namespace
}  // namespace korvan::core::testing
