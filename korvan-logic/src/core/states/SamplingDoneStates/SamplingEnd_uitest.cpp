/*
 * Drives the end of a sampling run through a real window in virtual time and checks where it
 * leads. The fixture brings a record to a wanted result, hands it to a running domain under a real
 * controller and asks that domain for its finished state. The tests then touch screens, advance
 * the main loop, settle and read the current state, the domain, the log and the report store.
 * Where the result's QR code matters, the window's picture is decoded by zbarimg and compared with
 * the exported XML. A derived fixture replaces the fake head by the simulator and lets the run
 * reach its end by itself.
 */
#include <libintl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gdkmm/pixbuf.h>

#include "core/CoreTestSupport.h"
#include "core/mixins/MixinUiFixture.h"
#include "kesto-settings/SettingsNode.h"
#include "kesto-utils/TaskContext.h"
#include "korvan-logic/Buzzer.h"
#include "korvan-logic/core/domains/StateDomainError.h"
#include "korvan-logic/core/domains/StateDomainSamplingDone.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/core/states/SamplingDoneStates/AppStateShowQRResults.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingNote.h"
#include "korvan-logic/device/DisplayManager.h"
#include "korvan-logic/gas/SimpleHeadController.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/gas/simulator/SimpleHeadCommandsSim.h"
#include "korvan-logic/local_ui/SamplingNoteScreen.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/sampling/SamplingExporter.h"
#include "korvan-logic/sampling/SamplingSummary.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;

class MeasuringHead : public FakeHeadController {
public:
    // Counts the call and reports success but leaves the head's state alone, so a test decides
    // itself when the head stops measuring.
    bool CancelSampling() override
    {
        ++cancels;
        return true;
    }
    int cancels = 0;
};

// Reports the sampling power state between its start and end, as the head
// controller wants to see before it starts the head.
class SamplingPowerManager : public FakePowerManager {
public:
    bool StartSampling() override
    {
        // The flag changes before the base call and whatever that call returns, so IsSampling()
        // follows the last request and not its outcome.
        sampling = true;
        return FakePowerManager::StartSampling();
    }
    bool EndSampling() override
    {
        sampling = false;
        return FakePowerManager::EndSampling();
    }
    bool IsSampling() override { return sampling; }
    bool sampling = false;
};

// Ignores the panel switching; the tests judge dimming by the brightness file and the window's
// black screen.
class NullPanel : public IDisplayPower {
public:
    void TurnOnLcd() override {}
    void TurnOffLcd() override {}
};

// How the record of a finished run is brought to each result.
void Bring(WritableSamplingStatus& record, SamplingResult result)
{
    switch (result) {
        case SamplingResult::STARTED:
            record.Start();
            break;
        case SamplingResult::WARNING:
            record.Start();
            // A warning without a later Success() leaves the result at WARNING; the same warning
            // followed by Success() gives SUCCESS_WITH_WARNING.
            record.Warning(Head::ExceptionType(29));
            break;
        case SamplingResult::SUCCESS:
            record.Start();
            record.Success();
            break;
        case SamplingResult::SUCCESS_WITH_WARNING:
            record.Start();
            record.Warning(Head::ExceptionType(29));
            record.Success();
            break;
        case SamplingResult::FAILED:
            record.Start();
            record.Fail(kesto::ErrorCode(-81000));
            break;
        case SamplingResult::FAILED_TO_START_HEAD:
            // Start() is left out on purpose: a head exception on a record that never started
            // gives FAILED_TO_START_HEAD, while the same call after Start() gives
            // FAILED_ON_HEAD_ERROR.
            record.FailOnHeadException(gas::Exception{});
            break;
        case SamplingResult::FAILED_ON_HEAD_ERROR:
            record.Start();
            record.FailOnHeadException(gas::Exception{});
            break;
        case SamplingResult::FAILED_USER_INDICATED:
            record.Start();
            record.Success();
            // The user's report comes on top of a run that had already succeeded, so Success() has
            // to come first.
            record.IndicateFailure();
            break;
        case SamplingResult::ABORTED:
            record.Start();
            record.Abort();
            break;
        default:
            // INITIALIZED lands here: the record stays as it was constructed.
            break;
    }
}

// The end of a run in a real window: the running and done domains under the
// program's controller, a real report store, a display manager on a temporary
// backlight (maximum 7) and the window's memory-stick key; virtual time.
class SamplingEndUiTest : public MixinUiFixture {
protected:
    // Builds the program from the bottom up: files and configuration, then the store and the
    // device manager, then the components, and the controller last because it takes the
    // components. The simulated head needs the controller as well, so its wiring follows in a
    // second step.
    void SetUp() override
    {
        MixinUiFixture::SetUp();
        settings = window->GetFactory()->GetSettings();
        // Both files are written before the device manager is built from the configuration that
        // names them. The level 5 is what the inactivity test expects back after the dimming.
        dir.WriteFile("max_brightness", "7\n");
        dir.WriteFile("brightness", "5");
        auto config = std::make_shared<kesto::JsonFile>(nullptr);
        config->GetJson()["DisplayController"]["MaxBrightnessDevicePath"] = dir / "max_brightness";
        config->GetJson()["DisplayController"]["BrightnessDevicePath"] = dir / "brightness";
        auto configurations = std::make_shared<settings::Configurations>(config);
        // One store on a temporary database serves as the device manager's report store, the audit
        // trail and the sampling archive, so Count() and GetSamplingCount() look at the same data.
        store = std::make_shared<report::ReportStore>(dir / "report.sqlite");
        userManager->SetLoginService(loginService);
        AppComponents::Members members;
        members.mainloop = mainloop;
        members.mainWindow = window;
        members.screen = window->GetScreen();
        members.svgScreenRepository = repository;
        members.settings = settings;
        members.deviceManager = std::make_shared<DeviceManager>(std::make_shared<NullPanel>(), store, settings,
                                                                configurations, window, mainloop);
        members.powerManager = powerManager;
        members.loginService = loginService;
        members.userManager = userManager;
        if (simulatedHead) {
            // The power state is set to Ready before the simulator and the head controller are
            // created on top of it.
            headPower->state = SimpleHeadPowerStateId::Ready;
            simulator = std::make_shared<gas::SimpleHeadCommandsSim>(mainloop, headPower, nullptr, store);
            headController = std::make_shared<gas::SimpleHeadController>(mainloop, store, powerManager, configurations,
                                                                         settings->GetSettingsRepository());
            members.simpleHeadController = headController;
        } else {
            // With the fake head a test sets the head's state by hand, and nothing measures by
            // itself.
            members.simpleHeadController = head;
        }
        members.audittrailWriter = store;
        members.samplingArchive = store;
        members.inactivityTimer = timer;
        members.globalStatus = globalStatus;
        members.statusLedController = statusLed;
        members.buzzer = buzzer;
        // The members are moved from here on, so anything still to be added has to go through the
        // components' setters, as the simulated head's links do below.
        components = std::make_shared<AppComponents>(std::move(members));
        controller = std::make_shared<AppController>(components, nullptr, components->GetDeviceManager());
        if (simulatedHead) {
            // The links run both ways: the head controller sends its commands to the simulator,
            // and errors and simulator events come back to the controller. They are in place
            // before the first question goes to the head.
            components->SetAppController(controller);
            headController->Initialize(simulator, components->GetDeviceKeys(), headPower);
            headController->SetErrorCallback(sigc::mem_fun(*controller, &AppController::OnError));
            controller->ConnectSimpleHeadCommands(*simulator);
            components->SetSimpleHeadCommands(simulator);
            static_cast<void>(simulator->GetState());  // the head initialisation's first question
            kesto::testing::RunUntilIdle();
        }
    }
    void TearDown() override
    {
        // The controller goes first. The components' links to the controller and the simulator are
        // then cleared before the fixture drops its own references, and Settle() runs while the
        // window of the base fixture is still there.
        controller.reset();
        if (simulatedHead) {
            components->SetAppController(nullptr);
            components->SetSimpleHeadCommands(nullptr);
            headController.reset();
            simulator.reset();
        }
        Settle();
        MixinUiFixture::TearDown();
    }

    void SetReminder(bool on)
    {
        // Decides the route of a successful run: with the setting on it stops at the plate
        // reminder, with it off it goes straight to the results.
        settings->GetSettingsRepository()->GetSettings().SetValue<bool>("ShowReminderScreenRemovePetriDish", on);
    }
    void LogIn()
    {
        // A login takes two steps, a session opened by name and then the password for that
        // session. The assertions leave only this helper when they fail, not the test that called
        // it.
        userManager->AddUser("anna", "anna-pass", kesto::UserType::kOperator);
        user::SessionId session = 0;
        ASSERT_EQ(userManager->OpenLoginSessionWithUsername(&session, "anna"), kesto::kNoError);
        ASSERT_EQ(userManager->LogIn(session, "anna-pass"), kesto::kNoError);
    }
    // A run of 10 L with a minute's delay, brought to the result, handed to the
    // finished state of its running domain (web-started when asked).
    void Finish(SamplingResult result, bool web = false, const std::function<void(WritableSamplingStatus&)>& fill = {})
    {
        // The record is complete before a domain sees it: parameters first, then the result, then
        // whatever the test adds. After the move into the domain it can be reached only through
        // Record().
        auto record = std::make_unique<WritableSamplingStatus>();
        record->SetParameters(60s, 10.0F, std::make_shared<gas::CalibrationPoint>("STANDARD", 100.0F), 0s, 1);
        Bring(*record, result);
        if (fill) {
            // Runs after Bring(), so a test can add barcodes to a record that already carries its
            // result.
            fill(*record);
        }
        std::unique_ptr<StateDomainSamplingRunning> domain =
            web ? std::make_unique<StateDomainSamplingRunningNonInteractive>(components, controller.get(),
                                                                             std::move(record))
                : std::make_unique<StateDomainSamplingRunning>(components, controller.get(), std::move(record));
        // The controller takes ownership below, so a plain pointer is kept to call the domain
        // afterwards. It is good only while that domain is the current one, which is why a refused
        // change ends the helper.
        StateDomainSamplingRunning* running = domain.get();
        ASSERT_TRUE(controller->ChangeDomain(std::move(domain)));
        Settle();
        // Jumps to the end of the run: neither the minute's delay nor the sampling time has to
        // pass.
        running->ChangeToStateSamplingFinished();
        Settle();
    }

    std::string State() const { return controller->GetCurrentState()->GetName(); }
    std::string Domain() const { return controller->GetCurrentDomainName(); }
    // The record wherever the end of the run has taken it.
    const WritableSamplingStatus& Record() const
    {
        // The done domain is tried first with a pointer cast, which gives null on a mismatch. The
        // reference cast below throws std::bad_cast instead, so call this only while a running or
        // a done domain is current, not from the error domain.
        if (auto* done = dynamic_cast<StateDomainSamplingDone*>(&controller->GetCurrentDomain())) {
            return *done->GetStatus();
        }
        return *dynamic_cast<StateDomainSamplingRunning&>(controller->GetCurrentDomain()).GetStatus();
    }
    AppStateShowQRResults& Results() const
    {
        // Throws std::bad_cast when another state is shown, so check State() first. The reference
        // must not be kept past a change of state.
        return dynamic_cast<AppStateShowQRResults&>(*controller->GetCurrentState());
    }
    std::string Svg(const std::string& screen) { return repository->GetScreen(screen)->GetFinalSVGData(); }
    void Touch(const std::string& screen, int x, int y)
    {
        // Goes in at the screen's own callback with a point in screen coordinates, so the button
        // found there and its handler are part of the test. Settling afterwards lets a caller read
        // the new state at once.
        repository->GetScreen(screen)->Callback({x, y});
        Settle();
    }
    void Dialog(bool yes) { Touch("DialogScreen", yes ? 238 : 80, 184); }
    int Count(const std::string& message) const
    {
        std::vector<report::IReportStore::Entry> entries;
        EXPECT_TRUE(store->GetEntries(entries, true, 0, 0));
        int count = 0;
        for (const auto& entry : entries) {
            // Only an exact match counts; an entry that merely contains the text does not.
            count += entry.message == message ? 1 : 0;
        }
        return count;
    }
    // The window's picture enlarged three times, decoded by zbarimg.
    std::string Decode(const std::string& name)
    {
        const auto picture = local_ui::testing::Capture(*window);
        const std::string path = local_ui::testing::SaveScreenshot(*window, name) + ".x3.png";
        // Nearest-neighbour scaling turns a pixel into a block of 3 by 3 equal pixels, so the
        // modules keep hard edges for the decoder. A smoothing filter would blur them.
        picture->scale_simple(picture->get_width() * 3, picture->get_height() * 3, Gdk::INTERP_NEAREST)
            ->save(path, "png");
        std::string decoded;
        // If the pipe cannot be opened or the tool finds no code, the result is an empty string,
        // and the comparison with the XML then fails.
        if (FILE* pipe = popen(("zbarimg --quiet --raw " + path).c_str(), "r")) {
            char buffer[4096];
            std::size_t n = 0;
            // The output may be longer than the buffer, so it is gathered in pieces of up to 4096
            // bytes until nothing more comes.
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
                decoded.append(buffer, n);
            }
            pclose(pipe);
        }
        // zbarimg ends each symbol with a line feed of its own.
        if (!decoded.empty() && decoded.back() == '\n') {
            // One line feed at most is taken off, so a further one belonging to the text itself
            // would stay.
            decoded.pop_back();
        }
        return decoded;
    }
    // The domain change was made (the new domain may have moved on already).
    bool Changed(const std::string& from, const std::string& to)
    {
        // Searches the log gathered since the last Clear(). A test that repeats the same change in
        // a loop has to clear the log between its cases, or an older line would satisfy the check.
        return log.Contains("Changing domain: " + from + " -> " + to);
    }
    // Exports the summary held by the shown state with the same settings, which gives the text the
    // code on the screen has to carry. Valid only while the results are shown.
    std::string ShownXml() { return ExportSamplingSummaryToXmlString(*Results().GetSummary(), *settings); }

    kesto::testing::LogCapture log;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<report::ReportStore> store;
    // Takes its time from the main loop, so Advance() moves it too. The lambda holds a plain
    // pointer, so the loop has to outlive the timer; it belongs to the base fixture, which is
    // destroyed later.
    std::shared_ptr<kesto::InactivityTimer> timer =
        std::make_shared<kesto::InactivityTimer>(mainloop, [loop = mainloop.get()]() { return loop->Now(); });
    std::shared_ptr<MeasuringHead> head = std::make_shared<MeasuringHead>();
    std::shared_ptr<SamplingPowerManager> powerManager = std::make_shared<SamplingPowerManager>();
    // Read in SetUp() and again in TearDown(): set it before the base SetUp() runs and leave it
    // alone afterwards.
    bool simulatedHead = false;
    std::shared_ptr<FakeHeadPower> headPower = std::make_shared<FakeHeadPower>();
    std::shared_ptr<gas::SimpleHeadCommandsSim> simulator;
    std::shared_ptr<gas::SimpleHeadController> headController;
    std::shared_ptr<user::LoginService> loginService = std::make_shared<user::LoginService>();
    std::shared_ptr<GlobalStatus> globalStatus = std::make_shared<GlobalStatus>();
    // The callback shares ownership of the status. Initialisers run in the order of declaration,
    // so globalStatus has to stay declared above this member.
    std::shared_ptr<user::UserManager> userManager = std::make_shared<user::UserManager>(
        mainloop, [status = globalStatus] { status->RequestRefresh(); });
    std::shared_ptr<kesto::StatusLedController> statusLed = std::make_shared<kesto::StatusLedController>(nullptr);
    std::shared_ptr<Buzzer> buzzer = std::make_shared<Buzzer>(mainloop);
    std::shared_ptr<AppController> controller;
};

// Takes the results through one fixture in turn, each new run replacing the domain the previous
// one ended in. The table shows that the reminder appears only for a success with the setting on,
// that an aborted run asks for a note, and that the others go straight to the results.
TEST_F(SamplingEndUiTest, EachResultTakesItsRouteWithItsTone)
{
    struct Case {
        SamplingResult result;
        bool reminder;
        bool web;
        const char* state;
        const char* domain;
        bool successTone;
    };
    const Case cases[] = {
        {SamplingResult::SUCCESS, true, false, "RemovePetriDish", "SamplingRunning", true},
        {SamplingResult::SUCCESS_WITH_WARNING, true, false, "RemovePetriDish", "SamplingRunning", true},
        {SamplingResult::ABORTED, true, false, "SamplingNote", "SamplingRunning", false},
        {SamplingResult::FAILED, true, false, "ShowQRResults", "SamplingDone", false},
        {SamplingResult::FAILED_TO_START_HEAD, true, false, "ShowQRResults", "SamplingDone", false},
        {SamplingResult::FAILED_ON_HEAD_ERROR, true, false, "ShowQRResults", "SamplingDone", false},
        {SamplingResult::FAILED_USER_INDICATED, true, false, "ShowQRResults", "SamplingDone", false},
        {SamplingResult::WARNING, true, false, "ShowQRResults", "SamplingDone", false},
        {SamplingResult::STARTED, true, false, "ShowQRResults", "SamplingDone", false},
        {SamplingResult::INITIALIZED, true, false, "ShowQRResults", "SamplingDone", false},
        {SamplingResult::SUCCESS, false, false, "ShowQRResults", "SamplingDoneNonInteractive", true},
        {SamplingResult::FAILED, true, true, "ShowQRResults", "SamplingDone", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(SamplingResultToString(c.result) + (c.reminder ? "" : ", reminder off") + (c.web ? ", web" : ""));
        SetReminder(c.reminder);
        Finish(c.result, c.web);
        EXPECT_EQ(State(), c.state);
        EXPECT_EQ(Domain(), c.domain);
        EXPECT_EQ(Record().result->GetResult(), c.result);
        // The success tone lasts a second, the failure tone four.
        ASSERT_TRUE(buzzer->IsPlaying());
        // 1.5 s lies between the two lengths, so a tone still playing must be the failure tone.
        // The 3 s after it bring the total to 4.5 s, past both tones, and the next case starts in
        // silence.
        mainloop->Advance(1500ms);
        EXPECT_EQ(buzzer->IsPlaying(), !c.successTone);
        mainloop->Advance(3s);
    }
    // Every run that ended is archived: those at the plate reminder as it
    // shows, the others as their results show.
    EXPECT_EQ(Count("Sampling result"), 11);
}

// Follows one run from the reminder to the results, through a backup dialog and out, and checks at
// each stop that the archive still holds a single entry.
TEST_F(SamplingEndUiTest, ASuccessfulRunIsArchivedOnceAndItsCodeReadsAsTheSamplingXml)
{
    LogIn();
    SetReminder(true);
    // The location contains characters that XML has to escape, so the code must carry them through
    // exactly as the export wrote them.
    Finish(SamplingResult::SUCCESS, false, [](WritableSamplingStatus& record) {
        record.SetPlateBarcode("PLATE-0042");
        record.SetLidBarcode("LID-7");
        record.SetLocationBarcode("ROOM 3 <B&C>");
    });
    ASSERT_EQ(State(), "RemovePetriDish");
    EXPECT_NE(Svg("RemovePetriScreen").find("REMOVE AGAR PLATE"), std::string::npos);
    local_ui::testing::SaveScreenshot(*window, "RemovePetriScreen");
    // Kept as the run ended: the reminder only asks for the plate.
    EXPECT_EQ(store->GetSamplingCount(), 1U);
    EXPECT_FALSE(std::filesystem::exists(store->GetRunPath()));
    Touch("RemovePetriScreen", 238, 184);
    EXPECT_EQ(Count("Agar plate removed"), 1);
    ASSERT_EQ(State(), "ShowQRResults");
    EXPECT_EQ(Domain(), "SamplingDone");
    // A document of this size is drawn without the step down to a smaller code.
    EXPECT_FALSE(log.Contains("Reducing QR code size"));
    const std::string xml = ShownXml();
    EXPECT_NE(xml.find("PLATE-0042"), std::string::npos);
    // Compares the picture as a phone would read it with the export, and so covers the encoder,
    // the path and the drawing together.
    EXPECT_EQ(Decode("QRCodeScreen-run"), xml);
    std::vector<SamplingSummary> archived;
    ASSERT_TRUE(store->GetSamplings(archived, true, 0, 0));
    ASSERT_EQ(archived.size(), 1U);
    EXPECT_EQ(archived[0].result->GetResult(), SamplingResult::SUCCESS);
    // The entry carries the name of the operator who was logged in when the run ended.
    EXPECT_EQ(archived[0].uniqueName, "anna");

    // The backup dialog over the results and back: the code again, no second entry.
    window->MemoryPluggedChanged.Emit(true);
    Settle();
    EXPECT_EQ(Domain(), "DumpDialog");
    window->MemoryPluggedChanged.Emit(false);
    Settle();
    ASSERT_EQ(State(), "ShowQRResults");
    EXPECT_EQ(Decode("QRCodeScreen-again"), xml);
    // Coming back from the dialog shows the results a second time, and that must not archive the
    // run again.
    EXPECT_EQ(store->GetSamplingCount(), 1U);

    Touch("QRCodeScreen", 280, 210);
    EXPECT_TRUE(Changed("SamplingDone", "AppStart"));
}

// The run from its start against the simulated head, as the desktop
// configuration runs it.
class SimulatedRunEndUiTest : public SamplingEndUiTest {
protected:
    void SetUp() override
    {
        // Has to come before the base SetUp(), which chooses between the fake and the simulated
        // head by this flag.
        simulatedHead = true;
        SamplingEndUiTest::SetUp();
    }
};

// Here nothing calls Finish(): the running domain starts the simulated head, waits for it and
// reaches the reminder by itself. From there the checks match those of a run on the fake head.
TEST_F(SimulatedRunEndUiTest, ASimulatedRunEndsOnTheReminderAndItsArchivedCode)
{
    LogIn();
    SetReminder(true);
    auto record = std::make_unique<WritableSamplingStatus>();
    // No delay this time, so the head can start at once.
    record->SetParameters(0s, 10.0F, std::make_shared<gas::CalibrationPoint>("STANDARD", 100.0F), 0s, 1);
    record->SetPlateBarcode("PLATE-0042");
    ASSERT_TRUE(controller->ChangeDomain(
        std::make_unique<StateDomainSamplingRunning>(components, controller.get(), std::move(record))));
    Settle();
    // 10 L at 100 L/min: about six seconds of blowing after the ramp.
    for (int tick = 0; tick < 240 && State() != "RemovePetriDish"; ++tick) {
        mainloop->Advance(250ms);
        kesto::testing::RunUntilIdle();
    }
    Settle();
    ASSERT_EQ(State(), "RemovePetriDish");
    EXPECT_EQ(Record().result->GetResult(), SamplingResult::SUCCESS);
    // Shows that the result came from a head that was really started, and started once.
    EXPECT_EQ(Count("Blower started"), 1);
    Touch("RemovePetriScreen", 238, 184);
    EXPECT_EQ(Count("Agar plate removed"), 1);
    ASSERT_EQ(State(), "ShowQRResults");
    const std::string xml = ShownXml();
    EXPECT_EQ(Decode("QRCodeScreen-simulated-run"), xml);
    std::vector<SamplingSummary> archived;
    ASSERT_TRUE(store->GetSamplings(archived, true, 0, 0));
    ASSERT_EQ(archived.size(), 1U);
    EXPECT_EQ(archived[0].result->GetResult(), SamplingResult::SUCCESS);

    // The backup waits until the head has wound down to idle.
    mainloop->Advance(5s);
    kesto::testing::RunUntilIdle();
    window->MemoryPluggedChanged.Emit(true);
    Settle();
    EXPECT_EQ(Domain(), "DumpDialog");
    window->MemoryPluggedChanged.Emit(false);
    Settle();
    ASSERT_EQ(State(), "ShowQRResults");
    EXPECT_EQ(Decode("QRCodeScreen-simulated-again"), xml);
    EXPECT_EQ(store->GetSamplingCount(), 1U);
}

// First shows that closing or declining the dialog changes nothing, then confirms the failure
// while the head still measures. The note may be confirmed early, but the state is left only when
// the head has stopped.
TEST_F(SamplingEndUiTest, AReportedFailureAsksForANoteAndLeavesOnlyOnceTheHeadHasStopped)
{
    SetReminder(true);
    Finish(SamplingResult::SUCCESS);
    // The power button opens the dialog and closes it again; NO as well.
    controller->OnPowerButtonPressed();
    Settle();
    controller->OnPowerButtonPressed();
    Settle();
    EXPECT_EQ(State(), "RemovePetriDish");
    // The left button reports a failed run; the one at 238, 184 confirms the removed plate.
    Touch("RemovePetriScreen", 82, 184);
    Dialog(false);
    EXPECT_EQ(State(), "RemovePetriDish");
    EXPECT_EQ(Record().result->GetResult(), SamplingResult::SUCCESS);

    // Set before the failure is confirmed, so the note finds a head that is still busy and has to
    // wait.
    head->state = gas::SimpleHeadState::Measuring;
    Touch("RemovePetriScreen", 82, 184);
    Dialog(true);
    ASSERT_EQ(State(), "SamplingNote");
    EXPECT_EQ(Record().result->GetResult(), SamplingResult::FAILED_USER_INDICATED);
    controller->OnPowerButtonPressed();  // does nothing here
    mainloop->Advance(300ms);
    Settle();
    // The fake never leaves Measuring by itself, so the note keeps asking: three cancels within
    // 300 ms.
    EXPECT_EQ(head->cancels, 3);

    // Second note, confirmed while the head still measures.
    Touch("NoteScreen", 160, 88);
    // The first touch selects note 1 and the second moves on to note 2, as the stored text below
    // shows.
    Touch("NoteScreen", 160, 88);
    Touch("NoteScreen", 238, 184);
    EXPECT_TRUE(log.Contains("User pressed OK, waiting for head to finish get ready to exit"));
    EXPECT_EQ(State(), "SamplingNote");
    // StopMeasuring is enough, the head need not be idle. The next poll finds it and completes the
    // OK given earlier, with no further touch.
    head->state = gas::SimpleHeadState::StopMeasuring;
    mainloop->Advance(100ms);
    Settle();
    EXPECT_EQ(Domain(), "SamplingDone");
    EXPECT_EQ(Record().samplingNote, std::string(gettext("Sampling Note Value 2")));
    // The stored text is the note's value and not the label of its button. gettext returns the key
    // itself when there is no translation, and the two keys differ, so the check holds in that
    // case too.
    EXPECT_NE(*Record().samplingNote, std::string(gettext("Sampling Note Label 2")));
    // The run as it ended, kept at the reminder, then as reported failed with
    // its note, the newest.
    std::vector<SamplingSummary> archived;
    ASSERT_TRUE(store->GetSamplings(archived, true, 0, 0));
    ASSERT_EQ(archived.size(), 2U);
    EXPECT_EQ(archived[0].result->GetResult(), SamplingResult::SUCCESS);
    EXPECT_EQ(archived[1].result->GetResult(), SamplingResult::FAILED_USER_INDICATED);
    EXPECT_EQ(archived[1].samplingNote, Record().samplingNote);
    // The equal start time ties the two entries to the same run.
    EXPECT_EQ(archived[1].startTime, archived[0].startTime);
}

// A head without a state counts as stopped when its power is off, so a single poll ends the
// waiting. With the power at Ready the same missing state is a dead link, which the next test
// covers.
TEST_F(SamplingEndUiTest, AHeadSwitchedOffCountsAsStoppedForTheNote)
{
    head->state.reset();
    head->power->state = SimpleHeadPowerStateId::TurnedOff;
    Finish(SamplingResult::ABORTED);
    ASSERT_EQ(State(), "SamplingNote");
    mainloop->Advance(100ms);
    Settle();
    EXPECT_FALSE(dynamic_cast<AppStateSamplingNote&>(*controller->GetCurrentState()).IsTicking());
    Touch("NoteScreen", 160, 88);
    Touch("NoteScreen", 238, 184);
    EXPECT_EQ(Domain(), "SamplingDone");
    EXPECT_EQ(Record().samplingNote, std::string(gettext("Sampling Note Value 1")));
}

// An error state ends the waiting at the first poll, while a missing state on a powered head has
// to last for kDeadLinkPolls polls. In both cases the run is archived before the error is shown.
TEST_F(SamplingEndUiTest, AHeadInErrorOrADeadLinkStillLetsTheNoteEndAndOkLeadsToTheError)
{
    struct Case {
        const char* what;
        std::optional<gas::SimpleHeadState> state;
        int ticks;  // polls until the note stops waiting
        const char* domain;
        std::optional<kesto::ErrorCode> code;
    };
    const Case cases[] = {
        // The head-error domain hands an error it cannot confirm on to the error screen.
        {"head in error", gas::SimpleHeadState::Error, 1, "Error", kesto::ErrorCode(-82047)},
        {"dead link", std::nullopt, AppStateSamplingNote::kDeadLinkPolls, "Error", kesto::ErrorCode(-82923)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The head is put into its state before the run is finished, so the note's first poll
        // already meets it.
        head->state = c.state;
        head->power->state = SimpleHeadPowerStateId::Ready;
        // The store lives on through the cases, so the check below compares with the count before
        // this run.
        const auto archived = store->GetSamplingCount();
        Finish(SamplingResult::ABORTED);
        ASSERT_EQ(State(), "SamplingNote");
        auto& note = dynamic_cast<AppStateSamplingNote&>(*controller->GetCurrentState());
        // Runs one poll fewer than the limit, none at all when the limit is 1. The note must still
        // be ticking then, and the one poll after the loop must stop it.
        for (int tick = 1; tick < c.ticks; ++tick) {
            mainloop->Advance(AppStateSamplingNote::kTickPeriod);
            Settle();
        }
        EXPECT_TRUE(note.IsTicking());
        mainloop->Advance(AppStateSamplingNote::kTickPeriod);
        Settle();
        EXPECT_FALSE(note.IsTicking());
        Touch("NoteScreen", 160, 88);
        Touch("NoteScreen", 238, 184);
        ASSERT_EQ(Domain(), "SamplingDone");
        EXPECT_EQ(store->GetSamplingCount(), archived + 1);
        // Whatever the done domain shows, OK at its end reaches the error.
        for (int step = 0; step < 4 && Domain() == "SamplingDone"; ++step) {
            // Confirms at most four times and stops as soon as the domain changes, so no
            // confirmation reaches the error domain and dismisses what is checked next.
            controller->OnWebConfirmDialog();
            Settle();
        }
        EXPECT_EQ(Domain(), c.domain);
        if (c.code) {
            EXPECT_EQ(dynamic_cast<StateDomainError&>(controller->GetCurrentDomain()).GetCode(), *c.code);
        }
        // The old controller ends in the error domain, so the next case gets a new one on the same
        // components. Clearing the log keeps this case's lines out of the next.
        controller.reset();
        Settle();
        controller = std::make_shared<AppController>(components, nullptr, components->GetDeviceManager());
        log.Clear();
    }
}

// The error arrives between the end of the run and the user's confirmation. It must neither take
// the reminder away nor alter the successful result, and it shows only after OK on the results.
TEST_F(SamplingEndUiTest, AHeadErrorDuringTheReminderWaitsUntilTheRunIsArchived)
{
    SetReminder(true);
    Finish(SamplingResult::SUCCESS);
    gas::Exception exception;
    exception.message = "blower stalled";
    controller->OnHeadError(exception);
    Settle();
    ASSERT_EQ(State(), "RemovePetriDish");
    Touch("RemovePetriScreen", 238, 184);
    ASSERT_EQ(State(), "ShowQRResults");
    // The entry was made at the reminder; neither the error nor the way to the results adds
    // another.
    EXPECT_EQ(store->GetSamplingCount(), 1U);
    EXPECT_EQ(Record().result->GetResult(), SamplingResult::SUCCESS);
    Touch("QRCodeScreen", 280, 210);
    EXPECT_EQ(store->GetSamplingCount(), 1U);
    // The head-error state hands the kept exception straight on to the error screen.
    EXPECT_EQ(Domain(), "Error");
    EXPECT_EQ(controller->GetErrorCode(), -82047);
}

// Shows which fault comes first when the results are confirmed. A fault on the record beats an
// error reported while the results were shown, a head exception beats an error code, and without
// any fault the way leads back to the start.
TEST_F(SamplingEndUiTest, OkLeadsToTheFaultOfTheRunOrTheOneKeptWhileShown)
{
    struct Case {
        const char* name;
        SamplingResult result;
        // May be empty, in which case nothing happens while the results are shown.
        std::function<void(AppController&)> whileShown;
        const char* domain;
        std::optional<kesto::ErrorCode> code;
    };
    // The first row holds both kinds of fault: the exception comes from the record and -81001 is
    // reported later, yet HeadError is entered. In the second row -81000 is the code that Bring()
    // gave the failed record.
    const Case cases[] = {
        {"head exception and error code on the record", SamplingResult::FAILED_ON_HEAD_ERROR,
         [](AppController& c) { c.OnError(kesto::ErrorCode(-81001)); }, "HeadError", std::nullopt},
        {"error code on the record", SamplingResult::FAILED, nullptr, "Error", kesto::ErrorCode(-81000)},
        {"error while shown", SamplingResult::SUCCESS, [](AppController& c) { c.OnError(kesto::ErrorCode(-81002)); },
         "Error", kesto::ErrorCode(-81002)},
        {"nothing", SamplingResult::SUCCESS, nullptr, "AppStart", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetReminder(false);
        Finish(c.result);
        ASSERT_EQ(State(), "ShowQRResults");
        if (c.whileShown) {
            c.whileShown(*controller);
            Settle();
            ASSERT_EQ(State(), "ShowQRResults");
        }
        // The name is taken before leaving because it differs between the cases: with the reminder
        // off a success ends in SamplingDoneNonInteractive, a failure in SamplingDone.
        const std::string done = Domain();
        controller->OnWebConfirmDialog();
        Settle();
        // Checked in the log and not through Domain(), because the head-error domain may already
        // have handed on to the next one.
        EXPECT_TRUE(Changed(done, c.domain));
        if (c.code) {
            EXPECT_EQ(dynamic_cast<StateDomainError&>(controller->GetCurrentDomain()).GetCode(), *c.code);
        }
        // A fresh controller, out of the error domain, for the next case.
        controller.reset();
        Settle();
        controller = std::make_shared<AppController>(components, nullptr, components->GetDeviceManager());
        log.Clear();
    }
}

// The timeout dims the display and marks the login to be ended, but the session stays open until
// the results are left. Waking the display brings the light back without taking that mark away.
TEST_F(SamplingEndUiTest, InactivityDimsToBlackAndTheUserIsLoggedOutWhenTheResultsAreLeft)
{
    LogIn();
    SetReminder(false);
    Finish(SamplingResult::SUCCESS);
    ASSERT_EQ(State(), "ShowQRResults");
    controller->OnPowerButtonPressed();  // nothing without inactivity
    EXPECT_FALSE(Results().IsDimmed());

    controller->OnInactivityTimeout();
    // The dimming runs on the main loop's clock; after 3.5 s it has gone from 5 down to 1 and the
    // black screen is up.
    mainloop->Advance(3500ms);
    Settle();
    EXPECT_EQ(dir.ReadFile("brightness"), "1");
    EXPECT_TRUE(Results().IsDimmed());
    EXPECT_TRUE(window->GetScreen()->IsBlackScreenShown());
    // A second timeout must not start another round of dimming, so the display manager stays idle.
    controller->OnInactivityTimeout();  // only the log line while dimmed
    EXPECT_EQ(components->GetDeviceManager()->GetDisplayManager()->GetDimmingState(),
              DisplayManager::DimmingState::Idle);

    controller->OnPowerButtonPressed();
    Settle();
    // The level from before the dimming returns, not the maximum of 7.
    EXPECT_EQ(dir.ReadFile("brightness"), "5");
    EXPECT_FALSE(window->GetScreen()->IsBlackScreenShown());
    EXPECT_TRUE(Results().WillLogOutAtExit());
    // The operator is still logged in here, so the logout checked below can only come from the
    // touch that leaves the results.
    ASSERT_NE(loginService->GetSessionId(), 0U);

    Touch("QRCodeScreen", 280, 210);
    EXPECT_TRUE(log.Contains("Logged out"));
    EXPECT_EQ(loginService->GetSessionId(), 0U);
    EXPECT_TRUE(Changed("SamplingDoneNonInteractive", "AppStart"));
}

// The touch that leaves a failed run's results after the inactivity logs the
// operator out and then records the run's fault: every row of the touch names
// the operator who touched, also those written after it ended the login.
TEST_F(SamplingEndUiTest, EveryRowOfTheTouchThatLogsOutAtTheResultsNamesTheOperator)
{
    // From here on the store can look up who is logged in and put that user on its rows.
    store->SetUserSources(loginService, userManager);
    LogIn();
    SetReminder(false);
    Finish(SamplingResult::FAILED);
    ASSERT_EQ(State(), "ShowQRResults");
    controller->OnInactivityTimeout();
    mainloop->Advance(3500ms);
    Settle();
    // Wakes the display first, so the touch below falls on the results and not on the black
    // screen.
    controller->OnPowerButtonPressed();
    Settle();
    ASSERT_TRUE(Results().WillLogOutAtExit());
    // The number of rows before the touch, used below as the place to start reading, so earlier
    // rows do not mix in.
    const std::size_t before = store->GetTotalEntryCount();
    {
        // As the window takes a touch: its author is set around it.
        const kesto::TaskContext::Scope touch(store->ActorContext());
        // Called directly and not through Touch(), which would settle inside the scope. The
        // author's scope closes first and Settle() follows, so work the touch left queued has to
        // name the operator as well.
        repository->GetScreen("QRCodeScreen")->Callback({280, 210});
    }
    Settle();
    EXPECT_EQ(loginService->GetSessionId(), 0U);
    std::vector<report::IReportStore::Entry> rows;
    ASSERT_TRUE(store->GetEntries(rows, true, 1000, before));
    std::vector<std::string> messages;
    // An empty list would pass this loop unnoticed; the search for -81000 after it makes sure that
    // rows were read.
    for (const auto& row : rows) {
        messages.push_back(row.message);
        EXPECT_EQ(row.uniqueName, "anna") << row.message;
        EXPECT_EQ(row.userType, static_cast<int>(kesto::UserType::kOperator)) << row.message;
    }
    // The run's fault, recorded after the logout.
    EXPECT_THAT(messages, ::testing::Contains(::testing::HasSubstr("-81000")));
}

// Finishes three runs of growing size: the first measures the document without barcode text, the
// second needs the lower level, and the third is too long for any code.
TEST_F(SamplingEndUiTest, ALongResultGetsASmallerCodeAndAnOverlongOneTheArchiveNotice)
{
    SetReminder(false);
    // Barcodes fill the document to about 1100 bytes: version 26 or more at
    // MEDIUM, at most 117 modules at LOW.
    const auto fill = [](std::size_t size) {
        // Splits the bytes over two barcodes and gives the second the remainder, so odd sizes come
        // out exact: 401 becomes 200 and 201. Neither letter needs escaping in XML, so a letter
        // adds one byte to the document.
        return [size](WritableSamplingStatus& record) {
            record.SetPlateBarcode(std::string(size / 2, 'P'));
            record.SetLocationBarcode(std::string(size - size / 2, 'L'));
        };
    };
    Finish(SamplingResult::SUCCESS, false, fill(0));
    const std::size_t base = ShownXml().size();
    // Keeps 1100 - base from wrapping round, as both are unsigned, and leaves at least 100 letters
    // to add.
    ASSERT_LT(base, 1000U);

    Finish(SamplingResult::SUCCESS, false, fill(1100 - base));
    ASSERT_EQ(State(), "ShowQRResults");
    // Encodes the same text again at the level tried first, to show that the smaller code was
    // needed: 1100 bytes exceed the 1059 of version 26, which already has 121 modules.
    const auto medium = AppStateShowQRResults::EncodeText(ShownXml(), AppStateShowQRResults::QrLevel::Medium);
    ASSERT_TRUE(medium);
    EXPECT_GT(medium->size, AppStateShowQRResults::kMaxModules);
    EXPECT_TRUE(log.Contains("Reducing QR code size"));
    ASSERT_TRUE(Results().GetShownCode());
    EXPECT_LE(Results().GetShownCode()->size, AppStateShowQRResults::kMaxModules);
    EXPECT_EQ(Decode("QRCodeScreen-low"), ShownXml());

    // 3000 letters alone exceed the 2953 bytes that the largest code holds at LOW, so the notice
    // layer takes the place of the code.
    Finish(SamplingResult::SUCCESS, false, fill(3000));
    ASSERT_EQ(State(), "ShowQRResults");
    EXPECT_FALSE(Results().GetShownCode());
    EXPECT_TRUE(LayerShown(Svg("QRCodeScreen"), "$[NoCode]"));
    local_ui::testing::SaveScreenshot(*window, "QRCodeScreen-no-code");
    // One entry for each of the three runs: the last is kept as well, although it has no code to
    // show.
    EXPECT_EQ(store->GetSamplingCount(), 3U);
    controller->OnWebConfirmDialog();
    Settle();
    EXPECT_TRUE(Changed("SamplingDoneNonInteractive", "AppStart"));
}

// Operators need no login (as shipped), and a user logs in on the web while a
// run's end is shown: the plate reminder and the result take the login and
// stay. Their OK leads where that login's own menu goes: an administrator,
// who starts no run, to the menu without sampling, never to the run's
// preparation and its START; an engineer to the next run.
TEST_F(SamplingEndUiTest, AResultsOkLeadsWhereTheWebLoginsMenuGoes)
{
    settings->GetSettingsRepository()->GetSettings().SetValue<int>("OperatorAccess", 0);
    struct Case {
        kesto::UserType type;
        const char* domain;
    };
    const Case cases[] = {
        {kesto::UserType::kSysAdmin, "MenuScreen"},
        {kesto::UserType::kUserAdmin, "MenuScreen"},
        {kesto::UserType::kServiceEngineer, "SamplingPrepare"},
    };
    int users = 0;
    for (const bool reminder : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.type)) + (reminder ? ", at the reminder" : ", at the result"));
            // Users stay in the manager from one round to the next, so the names count up from
            // web1 to web6 and none is added twice.
            const std::string name = "web" + std::to_string(++users);
            ASSERT_EQ(userManager->AddUser(name, "pass-" + name, c.type), kesto::kNoError);
            SetReminder(reminder);
            Finish(SamplingResult::SUCCESS);
            ASSERT_EQ(State(), reminder ? "RemovePetriDish" : "ShowQRResults");
            // As the login route hands it to the screen.
            user::SessionId session = 0;
            // Goes through the controller and not straight to the user manager, so the shown state
            // has its say in the login and could be replaced by it.
            ASSERT_EQ(controller->OnWebOpenSessionWithUsername(&session, name), kesto::kNoError);
            ASSERT_EQ(controller->OnWebLogIn(session, "pass-" + name), kesto::kNoError);
            Settle();
            ASSERT_EQ(loginService->GetSessionId(), session);
            ASSERT_EQ(State(), reminder ? "RemovePetriDish" : "ShowQRResults") << "the end of the run stays shown";
            // At the reminder the login has to survive one more change of state before the results
            // are confirmed.
            if (reminder) {
                Touch("RemovePetriScreen", 238, 184);
                ASSERT_EQ(State(), "ShowQRResults");
            }
            Touch("QRCodeScreen", 280, 210);
            EXPECT_EQ(Domain(), c.domain);
            // Ends the web login, so the next round starts again with nobody logged in.
            ASSERT_EQ(userManager->LogOut(session), kesto::kNoError);
            Settle();
        }
    }
}

}  // namespace
}  // namespace korvan::core::testing
