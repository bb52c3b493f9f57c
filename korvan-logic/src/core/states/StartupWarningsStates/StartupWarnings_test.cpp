// The flash and clock warnings against a real report database whose row count
// the test sets, a flash monitor whose free space the test sets, and a clock
// monitor whose clock the test sets.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreTestSupport.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/core/domains/StateDomainStartupWarnings.h"
#include "korvan-logic/core/states/StartupWarningsStates/AppStateFlashWarning.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/settings/Configurations.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;
using Result = AppStateFlashWarning::Result;

// One GiB: enough that the free space raises no warning, so the row count decides.
constexpr std::uint64_t kPlentyOfFlash = 1ULL << 30;

// Builds the components around a real report store in a temporary directory. The limits are 5 rows
// for a warning and 8 for a lock, and the sealed timeout is 30 seconds; the numbers in the tests
// below rest on them.
class StartupWarningsTest : public CoreTest {
protected:
    StartupWarningsTest()
    {
        // Thresholds of a few rows keep the database small.
        config->GetJson()["FlashMonitor"]["ATEntriesWarningThreshold"] = 5;
        config->GetJson()["FlashMonitor"]["ATEntriesLockThreshold"] = 8;
        config->GetJson()["SealedTimeout"] = 30;
        MakeComponents(store);
    }

    // The device manager is taken from the present components, so these may be replaced only after
    // the members are filled. The controller is made again afterwards so that it works with the
    // new components. Without files the check for damaged files is skipped.
    void MakeComponents(std::shared_ptr<report::ReportStore> reportStore,
                        std::shared_ptr<FileRepository> files = nullptr)
    {
        AppComponents::Members members;
        members.mainloop = mainloop;
        members.configurations = std::make_shared<settings::Configurations>(config);
        members.deviceManager = components->GetDeviceManager();
        members.powerManager = powerManager;
        members.loginService = loginService;
        members.userManager = userManager;
        members.simpleHeadController = head;
        members.audittrailWriter = audit;
        members.reportStore = reportStore;
        members.inactivityTimer = timer;
        members.globalStatus = globalStatus;
        members.statusLedController = statusLed;
        members.settings = settings;
        members.flashMonitor = flashMonitor;
        members.clockMonitor = clockMonitor;
        members.fileRepository = std::move(files);
        components = std::make_shared<AppComponents>(std::move(members));
        MakeController();
    }

    // Starts from an empty table, so the count can go down as well as up; 0 writes nothing. A
    // failed delete ends only this helper, not the calling test.
    void SetRows(std::size_t rows)
    {
        ASSERT_TRUE(store->DeleteAllEntries());
        while (store->GetTotalEntryCount() < rows) {
            store->Write(1, "row");
        }
    }
    void StartUp()
    {
        controller->ChangeToDomainStartupWarnings();
        Run();
    }
    // Where the start-up stands: the warning state, or the head initialisation
    // that follows the two checks.
    std::string Where() const
    {
        return controller->GetCurrentDomainName() == "SimpleHeadInitialization" ? "head checks" : CurrentStateName();
    }
    std::vector<std::string> AuditedCodes() const
    {
        std::vector<std::string> codes;
        for (const auto& entry : audit->Entries()) {
            codes.push_back(entry.message);
        }
        return codes;
    }

    // Must stay ahead of store, whose initialiser builds its path from it.
    kesto::testing::TempDir dir;
    std::shared_ptr<kesto::JsonFile> config = std::make_shared<kesto::JsonFile>(nullptr);
    std::shared_ptr<report::ReportStore> store = std::make_shared<report::ReportStore>(dir / "korvan-report.sqlite");
};

// Tries counts on both sides of each limit. An ERROR verdict raises nothing by itself: with 0
// entries the outcome is OK, with 75000 the count makes it a warning.
TEST(FlashWarningCombineTest, MonitorVerdictAndEntryCount)
{
    struct Case {
        Result verdict;
        std::uint32_t count;
        Result expected;
    };
    const Case cases[] = {
        {Result::OK, 74999, Result::OK},         {Result::OK, 75000, Result::WARNING},
        {Result::OK, 99999, Result::WARNING},    {Result::OK, 100000, Result::LOCK},
        {Result::LOCK, 0, Result::LOCK},         {Result::WARNING, 0, Result::WARNING},
        {Result::WARNING, 100000, Result::LOCK}, {Result::ERROR, 0, Result::OK},
        {Result::ERROR, 75000, Result::WARNING},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppStateFlashWarning::Combine(c.verdict, c.count, 75000, 100000), c.expected)
            << static_cast<int>(c.verdict) << " " << c.count;
    }
}

TEST_F(StartupWarningsTest, EntryCountAndFreeFlashDecideTheStopAndItsAuditEntry)
{
    struct Case {
        std::size_t rows;
        std::uint64_t freeFlash;
        const char* where;
        std::vector<std::string> audited;
    };
    // The first four cases leave plenty of flash, so the rows decide: 4 is below the warning
    // limit, 5 reaches it, 7 is the last count below the lock limit and 8 reaches it. The last two
    // have no rows, so the flash monitor decides. Either cause gives the same code: 46694 for a
    // lock, 46148 for a warning.
    const Case cases[] = {
        {4, kPlentyOfFlash, "head checks", {}},
        {5, kPlentyOfFlash, "FlashWarning", {"46148"}},
        {7, kPlentyOfFlash, "FlashWarning", {"46148"}},
        {8, kPlentyOfFlash, "FlashWarning", {"46694"}},
        {0, 100000, "FlashWarning", {"46694"}},
        {0, 600000, "FlashWarning", {"46148"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        SCOPED_TRACE(c.freeFlash);
        MakeController();
        audit->Clear();
        SetRows(c.rows);
        freeFlash = c.freeFlash;
        StartUp();
        EXPECT_EQ(Where(), c.where);
        EXPECT_EQ(AuditedCodes(), c.audited);
        // Further updates do not audit again.
        mainloop->Advance(3s);
        Run();
        EXPECT_EQ(AuditedCodes(), c.audited);
    }
}

// Without a trail nothing the instrument does would be recorded: the start
// stops at the error screen, and a restart from there tries the trail again.
TEST_F(StartupWarningsTest, WithoutAnAuditTrailTheStartStopsAtTheErrorScreen)
{
    // SQLite creates a missing file but not a missing directory, so opening the trail fails.
    const std::string path = dir / "missing/korvan-report.sqlite";
    MakeComponents(std::make_shared<report::ReportStore>(path));
    MakeController();
    freeFlash = kPlentyOfFlash;
    StartUp();
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error");

    // Store and controller stay the same and only the directory is new, so the second start passes
    // only if the trail is opened again.
    std::filesystem::create_directory(dir / "missing");
    StartUp();
    EXPECT_EQ(Where(), "head checks");
}

// A file found damaged together with its backup (here the user list, which
// would otherwise read as "no users") stops the start at the error screen.
TEST_F(StartupWarningsTest, AFileDamagedWithItsBackupStopsTheStartAtTheErrorScreen)
{
    freeFlash = kPlentyOfFlash;
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "tmp");
    const auto repository = [this] {
        auto locator = std::make_shared<FileLocator>(FileLocator::Paths{dir / "config", dir / "tmp", "/nowhere"});
        return std::make_shared<FileRepository>(locator, nullptr, nullptr);
    };
    auto files = repository();
    files->GetJsonFile("local-user-list.json", true);
    MakeComponents(store, files);
    StartUp();
    EXPECT_EQ(Where(), "head checks") << "no file at all is a fresh instrument";

    // The main file holds an array and the backup is empty; the start is expected to treat the
    // pair as damaged.
    dir.WriteFile("config/local-user-list.json", "[]");
    dir.WriteFile("config/local-user-list.json.-1", "");
    files = repository();
    files->GetJsonFile("local-user-list.json", true);
    MakeComponents(store, files);
    StartUp();
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error");
}

TEST_F(StartupWarningsTest, RemovedEntriesLetTheStartUpGoOnWithinASecond)
{
    SetRows(8);
    freeFlash = kPlentyOfFlash;
    StartUp();
    ASSERT_EQ(Where(), "FlashWarning");
    // Holding the state itself lets the test read its result and follow one object from lock to
    // warning.
    const auto warning = std::dynamic_pointer_cast<AppStateFlashWarning>(controller->GetCurrentState());
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->GetMemoryCheckResult(), Result::LOCK);

    // 6 lies between the limits 5 and 8, so the lock drops to a warning and the start still waits.
    SetRows(6);
    mainloop->Advance(1s);
    Run();
    EXPECT_EQ(warning->GetMemoryCheckResult(), Result::WARNING);
    EXPECT_EQ(Where(), "FlashWarning");

    // With no rows the next update finds OK and moves on without a button press.
    SetRows(0);
    mainloop->Advance(1s);
    Run();
    EXPECT_EQ(Where(), "head checks");
}

TEST_F(StartupWarningsTest, APassedWarningIsPassedAgainUntilStandBy)
{
    SetRows(5);
    freeFlash = kPlentyOfFlash;
    // Stands for an earlier press of Continue, which sets this flag; 5 rows would otherwise stop
    // the start.
    globalStatus->flashWarning = true;
    StartUp();
    EXPECT_EQ(Where(), "head checks");

    // The same reset that entering stand-by makes.
    globalStatus->flashWarning = false;
    MakeController();
    StartUp();
    EXPECT_EQ(Where(), "FlashWarning");
}

TEST_F(StartupWarningsTest, InactivityWhileAWarningWaitsSwitchesOff)
{
    SetRows(5);
    StartUp();
    ASSERT_EQ(Where(), "FlashWarning");
    // 20 s is short of the 30 s timeout; the second step makes 40 s, which is past it.
    mainloop->Advance(20s);
    Run();
    EXPECT_EQ(Where(), "FlashWarning") << "not before \"SealedTimeout\"";
    mainloop->Advance(20s);
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "PowerOff");

    MakeController();
    freeFlash = kPlentyOfFlash;
    SetRows(0);
    // The newest entry is one second ahead of the clock, so the clock check fails. The 30 seconds
    // set by the flash warning still apply here, because the clock warning changes the timeout
    // only when it is left.
    clockMonitor->Init(clockNow + 1);
    StartUp();
    ASSERT_EQ(Where(), "ClockWarning");
    mainloop->Advance(40s);
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "PowerOff");
}

TEST_F(StartupWarningsTest, ClockMustNotBeEarlierThanTheNewestEntryOfEarlierRuns)
{
    freeFlash = kPlentyOfFlash;
    SetRows(0);
    struct Case {
        kesto::DateTime lastLogged;
        const char* where;
        std::vector<std::string> audited;
    };
    // An equal time passes, one second ahead is enough to fail, and a larger gap changes nothing.
    const Case cases[] = {
        {clockNow - 1, "head checks", {}},
        {clockNow, "head checks", {}},  // entries are stamped in whole seconds
        {clockNow + 1, "ClockWarning", {"46053"}},
        {clockNow + 3600, "ClockWarning", {"46053"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lastLogged);
        MakeController();
        audit->Clear();
        clockMonitor->Init(c.lastLogged);
        StartUp();
        EXPECT_EQ(Where(), c.where);
        EXPECT_EQ(AuditedCodes(), c.audited);
    }

    // Passed once in this run: the clock is not checked again.
    globalStatus->clockWarning = true;
    MakeController();
    audit->Clear();
    StartUp();
    EXPECT_EQ(Where(), "head checks");
    EXPECT_TRUE(audit->Entries().empty());
}

}  // namespace
}  // namespace korvan::core::testing
