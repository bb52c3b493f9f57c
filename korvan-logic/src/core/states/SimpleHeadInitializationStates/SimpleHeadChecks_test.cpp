// The head initialisation checks and the EEPROM correction against a scripted
// head controller and head power, with the update data in a temporary resource
// directory. The firmware update itself is left to its own tests: here it finds
// no image and hands straight back to the checks.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreTestSupport.h"
#include "head_generated.h"
#include "kesto-utils/testing/RecordingReportWriter.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/core/domains/StateDomainSimpleHeadInitialization.h"
#include "korvan-logic/core/states/SimpleHeadInitializationStates/AppStateCorrectEepromError.h"
#include "korvan-logic/core/states/SimpleHeadInitializationStates/AppStateSimpleHeadChecks.h"
#include "korvan-logic/gas/simulator/SimpleHeadCommandsSim.h"
#include "korvan-logic/settings/VersionInformation.h"

namespace korvan::core::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Job = gas::SimpleHeadControllerAsyncJob;

// Lets the repository work without waiting for a disk.
class NoSync : public kesto::IFileSystemSync {
public:
    void RequestSync() override {}
    void ForceSync() override {}
};

// Reports the power state reached from the loop, as the head power does.
class ScriptedPower : public FakeHeadPower {
public:
    explicit ScriptedPower(std::shared_ptr<kesto::IMainloop> loop) : mainloop(std::move(loop)) {}
    // Accepts each request and reports offReached, which a test may set to something other than
    // off to play a head that stays on.
    bool TurnOff(PowerStateCallback callback) override
    {
        ++turnOffs;
        Report(std::move(callback), offReached);
        return true;
    }
    void Report(PowerStateCallback callback, SimpleHeadPowerStateId reached)
    {
        // The handles are collected and kept, so a later report does not replace one that is still
        // waiting. Each task returns false and so runs once.
        tasks.push_back(mainloop->CreateIdleTask([callback = std::move(callback), reached] {
            // A caller may pass an empty callback, and calling that would throw.
            if (callback) {
                callback(reached);
            }
            return false;
        }));
    }

    std::shared_ptr<kesto::IMainloop> mainloop;
    SimpleHeadPowerStateId offReached = SimpleHeadPowerStateId::TurnedOff;
    int turnOffs = 0;
    std::vector<std::unique_ptr<kesto::IIdleTask>> tasks;
};

// Plays the head controller from its public fields: what the head answers, whether it answers at
// all, and how often it was asked. Power reports go through the ScriptedPower it shares with the
// fixture.
class ScriptedHead : public FakeHeadController {
public:
    explicit ScriptedHead(std::shared_ptr<ScriptedPower> scripted) :
        scriptedPower(std::move(scripted)), AsyncJobCompleted(scriptedPower->mainloop)
    {
        // Sets the power of the base class, so that whoever asks the controller for it gets the
        // scripted one and not the default.
        power = scriptedPower;
    }
    void TurnOnSimpleHead(PowerStateCallback callback) override
    {
        ++turnOns;
        // Without an answer the checks stay at the power-up, which lets a test bring in an
        // exception at that moment.
        if (answerTurnOn) {
            scriptedPower->Report(std::move(callback), onReached);
        }
    }
    kesto::ErrorCode DownloadHeadInformationData() override { return download; }
    std::optional<gas::HeadInformationData> GetHeadInformationData() override { return information; }
    void ResetEepromAsync() override
    {
        ++resets;
        // Without an answer the reset stays pending, and the test emits the end of the job itself.
        if (answerReset) {
            AsyncJobCompleted.Emit(resetSucceeds, Job::ResetEeprom);
        }
    }

    kesto::Signal<bool, Job>* GetAsyncJobCompleted() override { return &AsyncJobCompleted; }

    // Must stay declared before AsyncJobCompleted: members are initialised in this order, and the
    // signal takes its main loop from this pointer.
    std::shared_ptr<ScriptedPower> scriptedPower;
    kesto::Signal<bool, Job> AsyncJobCompleted;
    SimpleHeadPowerStateId onReached = SimpleHeadPowerStateId::Ready;
    // Zero is the answer of a head that responds; the cases below use a negative code for one that
    // does not.
    kesto::ErrorCode download = static_cast<kesto::ErrorCode>(0);
    // The firmware version equals the one the fixture writes into the update data, so by default
    // the head passes. The 3 is the hardware version that the first test expects to be recorded.
    std::optional<gas::HeadInformationData> information = gas::HeadInformationData{"u", "", "p", 3, "1.2.0", "", ""};
    bool answerTurnOn = true;
    bool answerReset = true;
    bool resetSucceeds = true;
    int turnOns = 0;
    int resets = 0;
};

// Builds the components around the scripted head, then enters the head initialisation from a
// caller domain and looks at where it ends. By default everything is in order, and each test
// changes only the answers it is about.
class HeadChecksTest : public CoreTest {
protected:
    HeadChecksTest()
    {
        fs::create_directories(dir.Path() / "config");
        fs::create_directories(dir.Path() / "res");
        fs::create_directories(dir.Path() / "tmp");
        auto locator =
            std::make_shared<FileLocator>(FileLocator::Paths{dir / "config", dir / "tmp", "/usr/share/locale"});
        locator->AddResourcePath(dir / "res");
        repository = std::make_shared<FileRepository>(locator, reports, &sync);
        SetUpdateVersion("1.2.0");

        AppComponents::Members members;
        members.mainloop = mainloop;
        members.deviceManager = components->GetDeviceManager();
        members.powerManager = powerManager;
        members.loginService = loginService;
        members.userManager = userManager;
        members.simpleHeadController = scriptedHead;
        members.audittrailWriter = audit;
        members.inactivityTimer = timer;
        members.globalStatus = globalStatus;
        members.statusLedController = statusLed;
        members.fileRepository = repository;
        // The checks record the hardware version of the head here, where a test can read it back.
        members.versionInfo = versions;
        components = std::make_shared<AppComponents>(std::move(members));
        components->SetSimpleHeadCommands(commands);
        // Made last, once the components are complete. Tests with several cases call it again for
        // a fresh controller while the scripted head and its counters stay.
        MakeController();
    }

    // Runs the loop until idle, but no further than maxSteps dispatches: checks that
    // go round and round (update, checks, update ...) then fail rather than spin.
    void Run()
    {
        // Remembers the longest run as well, because a single case calls this several times and
        // any of the runs could be the one that never settles.
        steps = kesto::testing::RunUntilIdle(maxSteps);
        mostSteps = std::max(mostSteps, steps);
    }

    void SetUpdateVersion(const std::string& version) const
    {
        // Gives a version but no image name. The checks have something to compare with, while the
        // update state refuses the data and returns without switching the head.
        dir.WriteFile("res/instrument-simple-head-update-data.json", R"({"version": ")" + version + R"("})");
    }
    void Start(bool force)
    {
        auto* caller = Enter(Regular("Caller"));
        caller->EnterSubroutineDomainSimpleHeadInitialization(force);
        Run();
    }
    // Where the subroutine ended: "caller", "error <code>", or the state now.
    std::string Outcome()
    {
        // The checks decide only after this delay, so the time has to pass before the end can be
        // read. Where the subroutine has already ended, this changes nothing.
        mainloop->Advance(AppStateSimpleHeadChecks::kDecisionDelay);
        Run();
        if (controller->GetCurrentDomainName() == "Error") {
            return "error " + std::to_string(controller->GetErrorCode());
        }
        if (controller->GetCurrentDomainName() == "Caller") {
            // Being in the caller's domain is not enough: its last journal entry must show that it
            // was entered again on return.
            return journal->back() == "reenter Caller1" ? "caller" : "caller without return";
        }
        return CurrentStateName();
    }
    // Counts state changes in the log, so a test with several cases has to clear the log in
    // between.
    int Updates() const { return log.Count("-> SimpleHeadUpdate"); }
    std::shared_ptr<AppStateCorrectEepromError> Correction() const
    {
        // Null when another state is current, which is why a test asserts it or the state's name
        // before using it.
        return std::dynamic_pointer_cast<AppStateCorrectEepromError>(controller->GetCurrentState());
    }
    void Warn(std::initializer_list<int> types)
    {
        // All the types go out in one delivery; a second call makes a second one. In these tests
        // type 7 is the one that leads to the EEPROM correction.
        auto warnings = std::make_shared<std::vector<gas::Exception>>();
        for (const int type : types) {
            warnings->push_back(gas::Exception{static_cast<Head::ExceptionType>(type), {}, "", std::nullopt});
        }
        commands->WarningsReceived.Emit(warnings);
    }

    // High enough not to matter in ordinary tests; the table of cases below lowers it to catch an
    // endless round of checks and updates.
    int maxSteps = 100000;
    int steps = 0;
    int mostSteps = 0;
    kesto::testing::TempDir dir;
    std::shared_ptr<kesto::testing::RecordingReportWriter> reports =
        std::make_shared<kesto::testing::RecordingReportWriter>();
    NoSync sync;
    std::shared_ptr<FileRepository> repository;
    std::shared_ptr<VersionInfo> versions = std::make_shared<VersionInfo>(dir.Path().string());
    // Declared before the head, whose initialiser takes this pointer.
    std::shared_ptr<ScriptedPower> scriptedPower = std::make_shared<ScriptedPower>(mainloop);
    std::shared_ptr<ScriptedHead> scriptedHead = std::make_shared<ScriptedHead>(scriptedPower);
    std::shared_ptr<gas::SimpleHeadCommandsSim> commands =
        std::make_shared<gas::SimpleHeadCommandsSim>(mainloop, nullptr, nullptr, nullptr);
};

TEST_F(HeadChecksTest, ACorrectHeadReturnsToTheCallerAndRecordsItsHardwareVersion)
{
    Start(true);
    EXPECT_EQ(CurrentStateName(), "SimpleHeadChecks");
    EXPECT_TRUE(controller->IsSimpleHeadInUse());
    // Pressed while the decision is still pending; the checks must carry on and return to the
    // caller all the same.
    controller->OnPowerButtonPressed();
    EXPECT_EQ(Outcome(), "caller");
    EXPECT_EQ(versions->GetHeadHwVersion(), 3U);
    EXPECT_EQ(Updates(), 0);
    EXPECT_TRUE(log.Contains("Simple head has correct firmware version: 1.2.0"));
}

TEST_F(HeadChecksTest, OutcomeFollowsPowerAnswerFirmwareAndForce)
{
    using Id = SimpleHeadPowerStateId;
    struct Case {
        const char* what;
        bool force;
        Id power;
        int download;
        const char* firmware;
        const char* outcome;
        int updates;
    };
    // Without force a bad head ends in the error domain and no update is tried. With force there
    // is exactly one update, and if the head is no better afterwards, the result depends on the
    // reason: wrong firmware is put up with, a missing answer ends with its own error code, and a
    // head that is not ready is an error. A simulated head passes although its version differs.
    const Case cases[] = {
        // The update data names "1.2.0".
        {"simulated head", false, Id::Ready, 0, "SIM_420", "caller", 0},
        {"wrong firmware", false, Id::Ready, 0, "1.0", "error -82001", 0},
        {"no firmware text", false, Id::Ready, 0, "", "error -82001", 0},
        {"no answer", false, Id::Ready, -82923, "1.2.0", "error -82001", 0},
        {"not powered", false, Id::TurnedOff, 0, "1.2.0", "error -82001", 0},
        // With force one update is tried; the update finds no image here.
        {"wrong firmware, forced", true, Id::Ready, 0, "1.0", "caller", 1},
        {"no answer, forced", true, Id::Ready, -82923, "1.2.0", "error -82923", 1},
        {"not powered, forced", true, Id::TurnedOff, 0, "1.2.0", "error -82001", 1},
        {"boot loader, forced", true, Id::Bootloader, 0, "1.2.0", "error -82001", 1},
    };
    // Each case settles in a few dozen dispatches.
    maxSteps = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MakeController();
        // Both are read per case, so entries of the case before must not be counted.
        log.Clear();
        audit->Clear();
        mostSteps = 0;
        scriptedHead->onReached = c.power;
        scriptedHead->download = static_cast<kesto::ErrorCode>(c.download);
        scriptedHead->information->fw_version = c.firmware;
        Start(c.force);
        EXPECT_EQ(Outcome(), c.outcome);
        EXPECT_EQ(Updates(), c.updates);
        // Reaching the limit means that the loop was cut off, not that it became idle.
        ASSERT_LT(mostSteps, maxSteps) << "the checks never settled";
    }
}

TEST_F(HeadChecksTest, UpdateDataWithoutAVersionIsComparedAsTheEmptyText)
{
    // Leaves out the version. With the head reporting an empty one too, the two are equal and the
    // head is accepted, whereas the empty version in the table above fails against "1.2.0".
    dir.WriteFile("res/instrument-simple-head-update-data.json", "{}");
    scriptedHead->information->fw_version = "";
    Start(false);
    EXPECT_EQ(Outcome(), "caller");
}

TEST_F(HeadChecksTest, FirmwareStillWrongAfterTheUpdateIsAuditedOnceAndTheHeadIsUsed)
{
    scriptedHead->information->fw_version = "1.0";
    Start(true);
    EXPECT_EQ(Outcome(), "caller");
    EXPECT_EQ(Updates(), 1);
    // Seen once although the firmware is checked twice: the first mismatch leads to the update,
    // and only the second is reported.
    EXPECT_EQ(log.Count("Could not update head version, head fw-version: 1.0 base head fw version: 1.2.0"), 1);
    ASSERT_EQ(audit->Entries().size(), 1U);
    EXPECT_EQ(audit->Entries()[0].category, 1);
    EXPECT_EQ(audit->Entries()[0].message, "Update of head failed");
}

TEST_F(HeadChecksTest, EepromWarningsLeadToOneCorrectionHalfASecondAfterTheFirmwareCheck)
{
    Start(true);
    // Several warnings of the type, in one delivery and in another.
    Warn({27, 7, 7});
    Warn({7});
    Run();
    // Stops one millisecond short of the delay to show that the warnings alone do not start the
    // correction. The last millisecond below does.
    mainloop->Advance(AppStateSimpleHeadChecks::kDecisionDelay - 1ms);
    Run();
    EXPECT_EQ(CurrentStateName(), "SimpleHeadChecks");
    mainloop->Advance(1ms);
    Run();
    ASSERT_TRUE(Correction());
    EXPECT_EQ(log.Count("-> CorrectEepromError"), 1);
    EXPECT_TRUE(controller->IsSimpleHeadInUse());

    // Pressed twice: one audit entry, one request.
    scriptedHead->answerReset = false;
    // The first request is still unanswered at the second press, so the second must be dropped
    // rather than sent or audited again.
    Correction()->ResetEeprom();
    Correction()->ResetEeprom();
    EXPECT_EQ(scriptedHead->resets, 1);
    ASSERT_EQ(audit->Entries().size(), 1U);
    EXPECT_EQ(audit->Entries()[0].category, 5);
    EXPECT_EQ(audit->Entries()[0].message, "Head storage reset to factory default");

    // The reset done, the head is switched off and checked again from the power-on.
    scriptedHead->AsyncJobCompleted.Emit(true, Job::ResetEeprom);
    Run();
    EXPECT_EQ(scriptedPower->turnOffs, 1);
    // Once at the start and once after the reset. No warning is sent this time, so the second
    // check passes.
    EXPECT_EQ(scriptedHead->turnOns, 2);
    EXPECT_EQ(Outcome(), "caller");
}

TEST_F(HeadChecksTest, HeadExceptionsWhileTheHeadPowersUp)
{
    // Holds the checks in the power-up for both cases, as no power state is ever reported.
    scriptedHead->answerTurnOn = false;
    struct Case {
        Head::ExceptionType type;
        const char* outcome;
    };
    // A damaged EEPROM can be corrected and leads to that state; the other exception ends as a
    // head error.
    const Case cases[] = {
        {Head::ExceptionType::kEepromInvalidChecksum, "CorrectEepromError"},
        {Head::ExceptionType::kFlowSensor1NotResponding, "error -82047"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        MakeController();
        Start(true);
        ASSERT_EQ(CurrentStateName(), "SimpleHeadChecks");
        controller->OnHeadError(gas::Exception{c.type, {}, "head", std::nullopt});
        Run();
        EXPECT_EQ(Outcome(), c.outcome);
    }
    EXPECT_TRUE(log.Contains("Head EEPROM checksum is invalid. Cannot continue with head initialization."));
}

TEST_F(HeadChecksTest, CorrectionFailuresEndInTheErrorDomain)
{
    struct Case {
        const char* what;
        bool resetSucceeds;
        SimpleHeadPowerStateId offReached;
    };
    // The two ways to fail after the reset was asked for: the job itself reports failure, or it
    // succeeds and the head does not switch off. Both end with the same error code.
    const Case cases[] = {
        {"reset failed or refused", false, SimpleHeadPowerStateId::TurnedOff},
        {"head not off afterwards", true, SimpleHeadPowerStateId::Ready},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MakeController();
        scriptedHead->resetSucceeds = c.resetSucceeds;
        scriptedPower->offReached = c.offReached;
        Start(true);
        Warn({7});
        Run();
        EXPECT_EQ(Outcome(), "CorrectEepromError");
        Correction()->ResetEeprom();
        Run();
        EXPECT_EQ(Outcome(), "error -74801");
    }

    // Another job's end is not the reset's.
    MakeController();
    Start(true);
    Warn({7});
    Run();
    ASSERT_EQ(Outcome(), "CorrectEepromError");
    // Reports a failure on purpose: if the state did not look at which job has ended, it would go
    // to the error domain here.
    scriptedHead->AsyncJobCompleted.Emit(false, Job::SetCertificate);
    Run();
    EXPECT_EQ(CurrentStateName(), "CorrectEepromError");
    EXPECT_TRUE(log.Contains("Unexpected async job: 4"));

    // The power button switches off from the correction dialog (with a head
    // that switches off: one that does not stops the power-off on its error).
    scriptedPower->offReached = SimpleHeadPowerStateId::TurnedOff;
    controller->OnPowerButtonPressed();
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "PowerOff");
}

}  // namespace
}  // namespace korvan::core::testing
