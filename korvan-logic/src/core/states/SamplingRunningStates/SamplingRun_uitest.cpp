// Whole sampling runs in a real window: the running domain with the real head
// controller and command set, talking over a pty to a scripted head whose state
// and warnings the test sets, on virtual time.
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreTestSupport.h"
#include "core/mixins/MixinUiFixture.h"
#include "gas/testing/ScriptedHead.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/Buzzer.h"
#include "korvan-logic/core/domains/StateDomainSamplingDone.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingProgress.h"
#include "korvan-logic/gas/RawDataTransceivers.h"
#include "korvan-logic/gas/SimpleHeadCommands.h"
#include "korvan-logic/gas/SimpleHeadController.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/sampling/SamplingSummary.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/Settings.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;
using Function = Head::Function;
using DeviceState = Head::DeviceState;
using ExceptionType = Head::ExceptionType;
using gas::testing::AnswerSpec;
using gas::testing::BuildAnswer;

// Remembers whether sampling is on, so that IsSampling answers by the last start or end request.
// The calls still go on to the fake.
class SamplingPowerManager : public FakePowerManager {
public:
    bool StartSampling() override
    {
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

// The defaults give a run of one cycle without delay that takes 6 s: 10 L at 100 L/min. Tests name
// only what differs, and designated initializers must keep the order of these fields.
struct RunSpec {
    std::chrono::seconds delay{0};
    float volume = 10.0F;
    float flow = 100.0F;
    int cycles = 1;
    std::chrono::seconds interCycle{0};
};

// Wires the real controller, head controller, command set, settings and report store to a scripted
// head at the other end of a pty. A test sets the head's state with SetHead, moves time with
// Advance, and then checks the screen, the record, the audit trail, the requests sent and the
// tones.
class SamplingRunUiTest : public MixinUiFixture {
public:
    void SetUp() override
    {
        MixinUiFixture::SetUp();
        // Each call makes a separate JSON file object, so the settings and the configurations
        // share no storage.
        auto file = [] { return std::make_shared<kesto::JsonFile>(nullptr); };
        settings = std::make_shared<Settings>(mainloop, file(), file(), file(), file(), audit, nullptr);
        configurations = std::make_shared<settings::Configurations>(file());
        power->state = SimpleHeadPowerStateId::Ready;

        // The beeper writes its tones into a pipe.
        ASSERT_EQ(::pipe2(beeps, O_NONBLOCK | O_CLOEXEC), 0);
        // The beeper gets a descriptor of its own, and TearDown can close both ends kept here. The
        // pipe is non-blocking so that Tones can read until it is empty.
        buzzer->GetBeeper().Attach(::dup(beeps[1]), kesto::Buzzer::BeepType::InputEvent);

        AppComponents::Members members;
        members.mainloop = mainloop;
        members.mainWindow = window;
        members.screen = window->GetScreen();
        members.svgScreenRepository = repository;
        members.deviceManager = std::make_shared<DeviceManager>(mainloop);
        members.powerManager = powerManager;
        members.audittrailWriter = audit;
        members.statusLedController = statusLed;
        members.globalStatus = std::make_shared<GlobalStatus>();
        members.configurations = configurations;
        members.buzzer = buzzer;
        members.settings = settings;
        // A real store in a temporary directory, because one test reads the file it keeps for a
        // run in progress.
        store = std::make_shared<report::ReportStore>((storeDir.Path() / "korvan-report.sqlite").string());
        members.samplingArchive = store;
        headController = std::make_shared<gas::SimpleHeadController>(mainloop, audit, powerManager, configurations,
                                                                      settings->GetSettingsRepository());
        members.simpleHeadController = headController;
        components = std::make_shared<AppComponents>(std::move(members));
        controller = std::make_shared<AppController>(components, nullptr, components->GetDeviceManager());
        // The components and the controller know each other, hence this second step once both
        // exist; TearDown takes it back.
        components->SetAppController(controller);

        // Has to be listening before the command set is built and initialized, since the first
        // requests already need answers.
        head = std::make_unique<gas::testing::ScriptedHead>(pty.Master(),
                                                            [this](const Head::Message& r) { return Answer(r); });
        auto transceiver = std::make_shared<gas::RawUARTDataTransceiver>(pty.SlavePath(),
                                                                         kesto::UartBaudrate::Baud115200, 1, std::nullopt);
        transceiver->SetTimeout(2000);
        // A busy test machine may take its time to pass the head's acknowledgement on.
        Json::Value link;
        link["HeadCommunication"]["HeadAcknowledgeTimeoutMilliseconds"] = 2000;
        commands = std::make_shared<gas::SimpleHeadCommands>(
            settings::configuration::gascontrol::HeadCommunication(link, "SimpleHeadController", "HeadCommunication"),
            mainloop, power, transceiver, audit);
        // The command set reaches three parties: the head controller that sends through it, the
        // app controller that listens to it, and the components that hand it out.
        headController->Initialize(commands, components->GetDeviceKeys(), power);
        headController->SetErrorCallback(sigc::mem_fun(*controller, &AppController::OnError));
        controller->ConnectSimpleHeadCommands(*commands);
        components->SetSimpleHeadCommands(commands);
        ASSERT_TRUE(commands->GetState().has_value());  // the head has answered once
    }
    void TearDown() override
    {
        // Takes the wiring apart from the user side: first the controller, then the links in the
        // components, then the head controller and its commands. The scripted head goes last, so
        // that requests made until then still find an answer.
        controller.reset();
        components->SetAppController(nullptr);
        components->SetSimpleHeadCommands(nullptr);
        headController.reset();
        commands.reset();
        head.reset();
        Settle();
        ::close(beeps[0]);
        ::close(beeps[1]);
        MixinUiFixture::TearDown();
    }

    // The head answers every request in the state set by the test, with the
    // warnings set by the test; a stop request puts it back to Ready.
    std::vector<std::string> Answer(const Head::Message& request)
    {
        // The test changes the head's state and warnings while requests are being answered, so
        // both sides take this lock.
        std::lock_guard<std::mutex> lock(mutex);
        if (request.function() == Function::kStopSampling || request.function() == Function::kStopBlower) {
            // Set before the answer is built, so the reply to the stop request already reports
            // Ready.
            headState = DeviceState::kReady;
        }
        AnswerSpec spec(request.function(), headState);
        spec.warnings = warnings;
        if (exception) {
            spec.result = Head::Result::kError;
            spec.data = gas::testing::ExceptionData(*exception, "blower blocked");
            exception.reset();
        }
        return {BuildAnswer(spec)};
    }
    // Replaces the warnings as well as the state: a call without a list clears those set earlier.
    void SetHead(DeviceState state, std::vector<std::pair<ExceptionType, std::string>> list = {})
    {
        std::lock_guard<std::mutex> lock(mutex);
        headState = state;
        warnings = std::move(list);
    }
    // Counts from the start of the test, not of the run. A test with several runs has to compare
    // with the count it took before.
    int Sent(Function function) const
    {
        int count = 0;
        for (const auto f : head->Functions()) {
            count += f == function ? 1 : 0;
        }
        return count;
    }

    // Enters the running domain with a fresh record, replacing whatever domain is current, so one
    // test can make several runs. On return the loop has settled, and a run without delay is
    // already sampling or has failed.
    void Start(const RunSpec& run)
    {
        auto record = std::make_unique<WritableSamplingStatus>();
        record->SetParameters(run.delay, run.volume, std::make_shared<gas::CalibrationPoint>("STANDARD", run.flow),
                              run.interCycle, run.cycles);
        auto domain = std::make_unique<StateDomainSamplingRunning>(components, controller.get(), std::move(record));
        running = domain.get();
        ASSERT_TRUE(controller->ChangeDomain(std::move(domain)));
        Settle();
    }
    // Advances virtual time; the ticks on the way ask the head.
    void Advance(kesto::Duration span)
    {
        // The ticks within the span run during Advance; Settle then lets their follow-up work
        // finish before the test looks.
        mainloop->Advance(span);
        Settle();
    }
    // One cycle from the accepted start: the head measures for `measuring`, then
    // stops; the progress state sees both within a tick.
    void Cycle(kesto::Duration measuring, std::vector<std::pair<ExceptionType, std::string>> list = {})
    {
        SetHead(DeviceState::kSampling, std::move(list));
        // A tick for the progress state to see that the head measures, before the measuring time
        // itself is counted.
        Advance(250ms);
        Advance(measuring);
        SetHead(DeviceState::kReady);
        Advance(250ms);
    }

    std::string State() const { return controller->GetCurrentState()->GetName(); }
    // The run's record, wherever the finished state has sent it.
    WritableSamplingStatus& Record() const
    {
        // Works during and after a run, as it asks the current domain and not a kept pointer. Any
        // third domain makes the reference cast throw.
        if (auto* done = dynamic_cast<StateDomainSamplingDone*>(&controller->GetCurrentDomain())) {
            return *done->GetStatus();
        }
        return *dynamic_cast<StateDomainSamplingRunning&>(controller->GetCurrentDomain()).GetStatus();
    }
    // The run went through the finished state (which routes it on at once)
    // since the last call.
    bool PassedFinished()
    {
        // Clears the log as it reads, so a second call for the same run gives false.
        const bool passed = log.Contains("-> SamplingFinished");
        log.Clear();
        return passed;
    }
    SamplingResult Result() const { return Record().result->GetResult(); }
    std::string Progress() { return repository->GetScreen("ProgressScreen")->GetFinalSVGData(); }
    bool Shows(const std::string& text) { return Progress().find(text) != std::string::npos; }
    // Gives one parameter per matching entry, in the order written, so the size also tells how
    // often the message was audited.
    std::vector<std::string> Audited(const std::string& message) const
    {
        std::vector<std::string> parameters;
        for (const auto& entry : audit->Entries()) {
            if (entry.message == message) {
                parameters.push_back(entry.parameter);
            }
        }
        return parameters;
    }
    // A touch on a screen's drawing, in its own coordinates.
    void Touch(const std::string& screen, int x, int y)
    {
        repository->GetScreen(screen)->Callback({x, y});
        Settle();
    }
    void Dialog(bool yes)
    {
        // The press opens the dialog, so it must not be open yet: a press on an open dialog would
        // close it before the touch.
        controller->OnPowerButtonPressed();
        Settle();
        repository->GetScreen("DialogScreen")->Callback({yes ? 238 : 80, 184});
        Settle();
    }
    // Tones the beeper started since the last call.
    int Tones()
    {
        // Empties the pipe on the way. A call whose result is ignored therefore drops the tones of
        // earlier runs.
        int count = 0;
        struct input_event event {};
        while (::read(beeps[0], &event, sizeof event) == static_cast<ssize_t>(sizeof event)) {
            // A sound event with the value 0 switches a tone off and is not counted.
            count += event.type == EV_SND && event.value > 0 ? 1 : 0;
        }
        return count;
    }
    int WarningTones() const
    {
        // Derived from the configured sequence, so the expected number follows the configuration;
        // pauses and silent steps do not count.
        int count = 0;
        for (const auto& tone : configurations->GetBuzzer().GetSamplingWarning()) {
            count += tone.on && tone.frequency > 0 ? 1 : 0;
        }
        return count;
    }

    kesto::testing::LogCapture log;
    std::shared_ptr<SamplingPowerManager> powerManager = std::make_shared<SamplingPowerManager>();
    std::shared_ptr<FakeHeadPower> power = std::make_shared<FakeHeadPower>();
    std::shared_ptr<report::RecordingAudittrailWriter> audit = std::make_shared<report::RecordingAudittrailWriter>();
    std::shared_ptr<kesto::StatusLedController> statusLed = std::make_shared<kesto::StatusLedController>(nullptr);
    std::shared_ptr<Buzzer> buzzer = std::make_shared<Buzzer>(mainloop);
    std::shared_ptr<Settings> settings;
    kesto::testing::TempDir storeDir;
    std::shared_ptr<report::ReportStore> store;
    std::shared_ptr<settings::Configurations> configurations;
    std::shared_ptr<gas::SimpleHeadController> headController;
    std::shared_ptr<gas::SimpleHeadCommands> commands;
    gas::testing::PtyPair pty;
    std::unique_ptr<gas::testing::ScriptedHead> head;
    std::shared_ptr<AppController> controller;
    StateDomainSamplingRunning* running = nullptr;
    int beeps[2] = {-1, -1};

    std::mutex mutex;
    // This and the warnings are read by Answer and belong under the mutex above.
    DeviceState headState = DeviceState::kReady;
    std::vector<std::pair<ExceptionType, std::string>> warnings;
    std::optional<ExceptionType> exception;
};

// Follows one plain run from end to end. The delay takes 5 s; 10 L at 100 L/min then give a
// count-down of 6 s, which starts only when the head reports that it measures.
TEST_F(SamplingRunUiTest, ARunCountsDownItsDelayStartsTheHeadAndSucceedsWhenTheHeadStops)
{
    Start({.delay = 5s});
    ASSERT_EQ(State(), "SamplingDelay");
    EXPECT_TRUE(Shows("DELAY"));
    EXPECT_TRUE(Shows("00:05"));
    EXPECT_TRUE(Shows("0:05"));
    EXPECT_TRUE(statusLed->IsSwBlinkingRequested());
    Advance(2s);
    EXPECT_TRUE(Shows("0:03"));
    EXPECT_EQ(Sent(Function::kStartSampling), 0);

    Advance(3s);
    ASSERT_EQ(State(), "SamplingProgress");
    // The parameter is the text that the start state builds from lid type, whole litres and
    // initial delay.
    EXPECT_EQ(Audited("Start Sampling"), std::vector<std::string>{"STANDARD, 10 L, 5 s"});
    EXPECT_EQ(Audited("Blower started").size(), 1U);
    EXPECT_EQ(Sent(Function::kStartSampling), 1);
    EXPECT_EQ(Result(), SamplingResult::STARTED);
    // 10 L at 100 L/min, shown in full until the head measures.
    EXPECT_TRUE(Shows("SAMPLING"));
    EXPECT_TRUE(Shows("0:06"));
    // The head still reports Ready, so a second passes without moving the count-down.
    Advance(1s);
    EXPECT_TRUE(Shows("0:06"));
    local_ui::testing::SaveScreenshot(*window, "SamplingProgress");

    SetHead(DeviceState::kSampling);
    Advance(250ms);
    // Two of the six seconds are drawn, which leaves 0:04.
    Advance(2s);
    EXPECT_TRUE(Shows("0:04"));
    // Now the six seconds are used up while the head still measures, and the run must not end by
    // itself.
    Advance(4s);
    EXPECT_EQ(State(), "SamplingProgress");  // the head, not the count-down, ends the cycle
    SetHead(DeviceState::kReady);
    Advance(250ms);
    EXPECT_TRUE(PassedFinished());
    EXPECT_EQ(Result(), SamplingResult::SUCCESS);
    EXPECT_FALSE(Record().errorCode.has_value());
    // The head stopped on its own, so no stop request is due.
    EXPECT_EQ(Sent(Function::kStopSampling), 0);
    EXPECT_EQ(Tones(), 1);  // the success tone only
}

// What a kill would leave: the run's record with the volume drawn, kept while
// the head draws so that the next start can say how far the run got, and
// nothing once the sample is drawn: the run is recorded then.
TEST_F(SamplingRunUiTest, TheRunsProgressIsKeptWhileTheHeadDrawsAndOnceTheSampleIsDrawn)
{
    // Reads the store's file for the run in progress. A missing file is read as an empty object,
    // which gives a summary without a drawn volume.
    const auto kept = [this] {
        const auto text = kesto::ReadFileToString(store->GetRunPath());
        return text ? SamplingSummary(*text) : SamplingSummary(std::string("{}"));
    };
    Start({.volume = 100.0F});  // a minute at 100 L/min
    ASSERT_EQ(State(), "SamplingProgress");
    // The run is started but the head does not measure yet, so there is no volume to keep.
    EXPECT_FALSE(kept().volumeDrawn.has_value());
    SetHead(DeviceState::kSampling);
    Advance(250ms);
    Advance(31s);
    ASSERT_TRUE(kept().volumeDrawn.has_value());
    // Half a minute at 100 L/min draws 50 L. The tolerance of 2 L stands for about 1.2 s of
    // drawing.
    EXPECT_NEAR(*kept().volumeDrawn, 50.0F, 2.0F);
    EXPECT_EQ(kept().result->GetResult(), SamplingResult::STARTED);
    // Brings the measuring time past the full minute before the head stops.
    Advance(30s);
    SetHead(DeviceState::kReady);
    Advance(250ms);
    ASSERT_EQ(State(), "RemovePetriDish");
    // Drawn, the run is recorded at once: the plate still to be removed leaves
    // nothing in progress for a kill to find.
    EXPECT_FALSE(kesto::ReadFileToString(store->GetRunPath()).has_value());
}

// The head repeats its warnings in every answer, yet each kind must be recorded once and the
// warning sound played once for the whole run.
TEST_F(SamplingRunUiTest, AMissingLidShowsItsLayerSoundsOnceAndEndsWithAWarning)
{
    Start({});
    ASSERT_EQ(State(), "SamplingProgress");
    SetHead(DeviceState::kSampling, {{ExceptionType::kLidNotDetected, "lid"}});
    Advance(250ms);
    Advance(1s);
    EXPECT_TRUE(LayerShown(Progress(), "$[Lid]"));
    EXPECT_FALSE(LayerShown(Progress(), "$[Agar]"));
    // A warning changes the result while the run goes on; it does not end it.
    EXPECT_EQ(Result(), SamplingResult::WARNING);
    local_ui::testing::SaveScreenshot(*window, "SamplingProgressLid");
    // The lid warning stays in the list, as SetHead replaces the list and would otherwise take it
    // back.
    SetHead(DeviceState::kSampling, {{ExceptionType::kLidNotDetected, "lid"}, {ExceptionType::kAgarNotDetected, "agar"}});
    Advance(1s);
    EXPECT_TRUE(LayerShown(Progress(), "$[Agar]"));
    SetHead(DeviceState::kReady);
    Advance(250ms);
    EXPECT_TRUE(PassedFinished());
    EXPECT_EQ(Result(), SamplingResult::SUCCESS_WITH_WARNING);
    // Two kinds of warning, however many answers carried them.
    EXPECT_EQ(Record().warnings->size(), 2U);
    // One warning sequence although two kinds came: the later agar warning must not sound again.
    EXPECT_EQ(Tones(), WarningTones() + 1);  // and the success tone
}

// Three cycles have two waits between them. The run must report a single success at the end and
// pass the finished state only then.
TEST_F(SamplingRunUiTest, AnSqsRunWaitsBetweenItsCyclesAndSucceedsOnce)
{
    Start({.cycles = 3, .interCycle = 10s});
    ASSERT_EQ(State(), "SamplingProgress");
    EXPECT_TRUE(Shows("SQS SAMPLING"));
    EXPECT_TRUE(Shows("1 / 3"));
    // The wait shows the completed cycles: 1 of 3 after the first, 2 of 3 after the second.
    for (const char* waiting : {"1 / 3", "2 / 3"}) {
        SCOPED_TRACE(waiting);
        Cycle(6s);
        ASSERT_EQ(State(), "SamplingSqsWait");
        EXPECT_TRUE(Shows("SQS WAITING"));
        EXPECT_TRUE(Shows(waiting));
        EXPECT_TRUE(Shows("0:10"));
        // The result is not closed between cycles, which is what lets the start state continue the
        // run.
        EXPECT_EQ(Result(), SamplingResult::STARTED);
        // Nine of the ten seconds keep the wait; the tenth leads through the start state into the
        // next cycle.
        Advance(9s);
        EXPECT_EQ(State(), "SamplingSqsWait");
        Advance(1s);
        ASSERT_EQ(State(), "SamplingProgress");
    }
    Cycle(6s);
    EXPECT_TRUE(PassedFinished());
    EXPECT_EQ(Result(), SamplingResult::SUCCESS);
    EXPECT_EQ(Record().GetCompletedCycles(), 3);
    // Each cycle passes through the start state and writes its own entry.
    EXPECT_EQ(Audited("Start Sampling").size(), 3U);
    EXPECT_EQ(Sent(Function::kStartSampling), 3);
}

// Each case starts a run, brings about one ending and compares the result, the error code and the
// number of stop requests. The head gets a stop when a started run is cancelled, but none when it
// has reported the exception itself.
TEST_F(SamplingRunUiTest, EndingsOfARunKeepTheirOutcome)
{
    struct Case {
        const char* name;
        RunSpec run;
        std::function<void(SamplingRunUiTest&)> act;
        SamplingResult result;
        std::optional<int> code;
        int stops;  // stop requests the head received
    };
    const Case cases[] = {
        {"YES while waiting between two cycles cancels the head", {.cycles = 2, .interCycle = 60s},
         [](SamplingRunUiTest& t) {
             // The first cycle has left the result past INITIALIZED, so YES must send a stop
             // although the head is idle during the wait.
             t.Cycle(6s);
             ASSERT_EQ(t.State(), "SamplingSqsWait");
             t.Dialog(true);
         },
         SamplingResult::ABORTED, std::nullopt, 1},
        {"YES while sampling cancels the head", {},
         [](SamplingRunUiTest& t) {
             t.SetHead(DeviceState::kSampling);
             t.Advance(1s);
             t.Dialog(true);
         },
         SamplingResult::ABORTED, std::nullopt, 1},
        {"CANCEL on the progress screen, then YES, cancels the head", {},
         [](SamplingRunUiTest& t) {
             t.SetHead(DeviceState::kSampling);
             t.Advance(1s);
             // The touch on CANCEL opens the dialog here, so the Dialog helper, which presses the
             // power button first, would not fit.
             t.Touch("ProgressScreen", 80, 184);
             t.Touch("DialogScreen", 238, 184);
         },
         SamplingResult::ABORTED, std::nullopt, 1},
        {"a head exception in the second cycle after a warning fails on the head", {.cycles = 2},
         [](SamplingRunUiTest& t) {
             t.Cycle(6s, {{ExceptionType::kLidNotDetected, "lid"}});
             // The wait between the cycles is 0 s in this case, so one tick leads into the second
             // cycle.
             t.Advance(250ms);
             ASSERT_EQ(t.State(), "SamplingProgress");
             t.controller->GetCurrentState()->OnHeadError(gas::Exception{ExceptionType::kBlowerOverHeat, {}, "hot", {}});
         },
         SamplingResult::FAILED_ON_HEAD_ERROR, -82047, 0},
        {"warnings that come with a head exception are not taken", {},
         [](SamplingRunUiTest& t) {
             t.SetHead(DeviceState::kSampling);
             t.Advance(1s);
             t.controller->GetCurrentState()->OnHeadError(gas::Exception{ExceptionType::kBlowerOverHeat, {}, "hot", {}});
             // Sent before any tick can finish the failed run, so the warning meets a state that
             // is still current but whose run has already failed.
             t.commands->WarningsReceived.Emit(std::make_shared<std::vector<gas::Exception>>(
                 std::vector<gas::Exception>{{ExceptionType::kLidNotDetected, {}, "lid", {}}}));
         },
         SamplingResult::FAILED_ON_HEAD_ERROR, -82047, 0},
        {"a head that turns to its self test while measuring is stopped", {},
         [](SamplingRunUiTest& t) {
             t.SetHead(DeviceState::kSampling);
             t.Advance(1s);
             t.SetHead(DeviceState::kSelfCheck);
         },
         SamplingResult::FAILED, -82047, 1},
        {"a subroutine over the measuring run aborts it", {},
         [](SamplingRunUiTest& t) {
             t.SetHead(DeviceState::kSampling);
             t.Advance(1s);
             // Called directly, in place of a subroutine that returns to the progress state.
             t.controller->GetCurrentState()->OnReEnter();
         },
         SamplingResult::ABORTED, std::nullopt, 1},
        {"a calibration point without flow never reaches the head", {.flow = 0.0F}, [](SamplingRunUiTest&) {},
         SamplingResult::FAILED, -82047, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the state and warnings the previous case left behind.
        SetHead(DeviceState::kReady);
        // Drops tones of the previous case, so that the count below belongs to this run alone.
        Tones();
        audit->Clear();
        const int startsBefore = Sent(Function::kStartSampling);
        const int stopsBefore = Sent(Function::kStopSampling);
        // Must come before Start: the case without flow passes the finished state while Start is
        // still settling.
        log.Clear();
        Start(c.run);
        c.act(*this);
        // Two separate ticks, so that an ending noticed in the first has another in which to
        // complete.
        Advance(250ms);
        Advance(250ms);
        ASSERT_TRUE(PassedFinished());
        EXPECT_EQ(Result(), c.result);
        if (c.code) {
            ASSERT_TRUE(Record().errorCode.has_value());
            EXPECT_EQ(static_cast<int>(*Record().errorCode), *c.code);
        } else {
            EXPECT_FALSE(Record().errorCode.has_value());
        }
        EXPECT_EQ(Sent(Function::kStopSampling) - stopsBefore, c.stops);
        if (c.run.flow <= 0.0F) {
            EXPECT_EQ(Sent(Function::kStartSampling), startsBefore);
        }
        // Picks its case by the beginning of the name; renaming that case would silently skip
        // these checks.
        if (std::string(c.name).starts_with("warnings")) {
            EXPECT_TRUE(Record().warnings->empty());
            EXPECT_EQ(Tones(), 1);  // the failure tone only
        }
    }
}

// The limit is twice the expected time plus a minute: 2 × 60 s + 60 s = 180 s. The head stays at
// Ready throughout, so only this limit can end the run.
TEST_F(SamplingRunUiTest, AHeadThatNeverMeasuresFailsTheRunAfterTwiceTheExpectedTimeAndAMinute)
{
    Start({.volume = 100.0F});
    ASSERT_EQ(State(), "SamplingProgress");
    // 100 L at 100 L/min: a minute expected, three allowed.
    Advance(179s);
    EXPECT_EQ(State(), "SamplingProgress");
    EXPECT_EQ(Result(), SamplingResult::STARTED);
    // Reaches 180 s exactly; the 250 ms after it give the progress state a tick beyond the limit.
    Advance(1s);
    Advance(250ms);
    EXPECT_TRUE(PassedFinished());
    EXPECT_EQ(Result(), SamplingResult::FAILED);
    ASSERT_TRUE(Record().errorCode.has_value());
    EXPECT_EQ(static_cast<int>(*Record().errorCode), -82047);
    // The head accepted the start, so it is told to stop even though it never measured.
    EXPECT_EQ(Sent(Function::kStopSampling), 1);
}

TEST_F(SamplingRunUiTest, SettingTheWallClockDuringADelayChangesNothing)
{
    // The run's record reads the wall clock; the count-down does not.
    static kesto::DateTime wall = 1700000000;
    // The clock is shared by all records, so it is put back at the end; otherwise later tests
    // would run on this one. The variable is static so that the lambda needs no capture.
    WritableSamplingStatus::SetClock([] { return wall; });
    Start({.delay = 60s});
    Advance(30s);
    // An hour forward in the middle of the delay. If the count-down used this clock, the delay
    // would be over at once.
    wall += 3600;
    // 59 of the 60 seconds have passed on virtual time, so 0:01 must remain.
    Advance(29s);
    EXPECT_EQ(State(), "SamplingDelay");
    EXPECT_TRUE(Shows("0:01"));
    Advance(1s);
    EXPECT_EQ(State(), "SamplingProgress");
    WritableSamplingStatus::SetClock(nullptr);
}

}  // namespace
}  // namespace korvan::core::testing
