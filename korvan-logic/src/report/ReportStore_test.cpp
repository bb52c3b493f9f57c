#include "korvan-logic/report/ReportStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <chrono>

#include "kesto-utils/testing/FullMedium.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/TaskContext.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/sampling/SamplingResultController.h"
#include "korvan-logic/sampling/SamplingSummary.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "korvan-logic/user/LoginService.h"
#include "user/DirectoryWorker.h"

namespace korvan::report {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using ::testing::ElementsAre;

kesto::DateTime gNow = 1700000000;
kesto::DateTime TestClock()
{
    return gNow;
}

// A second, independent connection to the file: what any other reader sees.
class Sql {
public:
    explicit Sql(const std::string& path) { sqlite3_open_v2(path.c_str(), &handle_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr); }
    ~Sql() { sqlite3_close_v2(handle_); }
    Rows Query(const std::string& text) const
    {
        Rows rows;
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(handle_, text.c_str(), -1, &statement, nullptr), SQLITE_OK)
            << sqlite3_errmsg(handle_);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            rows.emplace_back();
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
                rows.back().push_back(text != nullptr ? text : "NULL");
            }
        }
        sqlite3_finalize(statement);
        return rows;
    }
    void Exec(const std::string& text) const
    {
        ASSERT_EQ(sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle_);
    }

private:
    sqlite3* handle_ = nullptr;
};

constexpr const char* kRowColumns =
    "SELECT a.category, a.user_type, a.user_first, a.user_last, a.unique_name, a.message, a.param_type, "
    "p.parameter FROM audittrail a LEFT OUTER JOIN parameters p ON a.id = p.audittrail_id ORDER BY a.id";

std::vector<std::string> Row(int category, int userType, std::string first, std::string last, std::string unique,
                             std::string message, char type, std::string parameter = "NULL")
{
    return {std::to_string(category), std::to_string(userType), first, last, unique, message,
            std::to_string(static_cast<int>(type)), parameter};
}

std::vector<std::string> Row(int category, std::string message, char type = ' ', std::string parameter = "NULL")
{
    return Row(category, 0, "None", "", "", std::move(message), type, std::move(parameter));
}

// Writes a database of the given schema version (none: an empty db_version).
void MakeDatabase(const std::string& path, std::optional<int> version)
{
    Sql sql(path);
    sql.Exec("CREATE TABLE audittrail (id INTEGER PRIMARY KEY NOT NULL, message TEXT)");
    sql.Exec("INSERT INTO audittrail (message) VALUES ('earlier entry')");
    sql.Exec("CREATE TABLE db_version (version INTEGER NOT NULL)");
    if (version) {
        sql.Exec("INSERT INTO db_version (version) VALUES (" + std::to_string(*version) + ")");
    }
}

// The sequence number of the newest sound slot of a watermark file: one more
// for every save.
std::uint64_t TrailWatermarkSequence(const std::string& path)
{
    const std::string bytes = [&path] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    std::uint64_t newest = 0;
    for (std::size_t slot = 0; slot + 12 <= bytes.size(); slot += TrailWatermark::kSlotSize) {
        std::uint64_t sequence = 0;
        for (int i = 7; i >= 0; --i) {
            sequence = (sequence << 8) | static_cast<unsigned char>(bytes[slot + 4 + static_cast<std::size_t>(i)]);
        }
        newest = std::max(newest, sequence);
    }
    return newest;
}

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ReportStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<ReportStore> Open() { return std::make_unique<ReportStore>(path, &TestClock); }

    kesto::testing::TempDir dir;
    std::string path = dir / "korvan-report.sqlite";
};

TEST_F(ReportStoreTest, NewFileHoldsExactlyTheThreeTablesAndVersionTwo)
{
    Open();
    Open();  // a second start adds nothing
    Sql sql(path);
    EXPECT_EQ(sql.Query("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
              (Rows{{"CREATE TABLE db_version (version INTEGER NOT NULL)"},
                    {"CREATE TABLE audittrail (id INTEGER PRIMARY KEY NOT NULL, datetime BIGINT NOT NULL, category "
                     "TINYINT NOT NULL, user_type TINYINT NOT NULL, user_first TEXT NOT NULL, user_last TEXT NOT NULL, "
                     "unique_name TEXT NOT NULL, message TEXT NOT NULL, param_type TINYINT NOT NULL)"},
                    {"CREATE TABLE parameters (audittrail_id INTEGER NOT NULL, parameter TEXT)"}}));
    EXPECT_EQ(sql.Query("SELECT sql FROM sqlite_master WHERE type = 'index'"),
              (Rows{{"CREATE INDEX audittrail_sampling ON audittrail (category, param_type, id)"},
                    {"CREATE INDEX parameters_entry ON parameters (audittrail_id)"}}));
    EXPECT_EQ(sql.Query("SELECT version FROM db_version"), (Rows{{"2"}}));
    EXPECT_TRUE(sql.Query("SELECT * FROM audittrail").empty());
    EXPECT_EQ(sql.Query("PRAGMA journal_mode"), (Rows{{"wal"}}));
}

TEST_F(ReportStoreTest, StartFilesOfAnotherVersionAreMovedAsideAndTheNewTrailSaysWhy)
{
    const std::string tooOld = "35854";
    const std::string newer =
        "Reset audit trail because version of existing database was newer than this software supports";
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        std::string firstMessage;  // empty: the file is used as it is
    };
    const std::vector<Case> cases{
        {"version 2", [](const std::string& p) { ReportStore(p, &TestClock).Write(5, "kept"); }, ""},
        {"version 1", [](const std::string& p) { MakeDatabase(p, 1); }, tooOld},
        {"version 3", [](const std::string& p) { MakeDatabase(p, 3); }, newer},
        {"empty db_version", [](const std::string& p) { MakeDatabase(p, std::nullopt); }, tooOld},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kesto::testing::TempDir caseDir;
        const std::string file = caseDir / "korvan-report.sqlite";
        c.make(file);
        const std::string before = ReadBytes(file);
        // An earlier ".old" is never replaced.
        caseDir.WriteFile("korvan-report.sqlite.old", "earlier");
        {
            ReportStore store(file, &TestClock);
            if (c.firstMessage.empty()) {
                EXPECT_EQ(store.GetMovedAsidePath(), "");
            } else {
                EXPECT_EQ(store.GetMovedAsidePath(), file + ".old-20231114T221320Z");
            }
        }
        EXPECT_EQ(caseDir.ReadFile("korvan-report.sqlite.old"), "earlier");
        Sql sql(file);
        EXPECT_EQ(sql.Query("SELECT version FROM db_version"), (Rows{{"2"}}));
        if (c.firstMessage.empty()) {
            EXPECT_EQ(sql.Query(kRowColumns), (Rows{Row(5, "kept")}));
            continue;
        }
        // The entry names where the earlier trail is kept.
        EXPECT_EQ(sql.Query(kRowColumns),
                  (Rows{Row(1, c.firstMessage, 'S', "Earlier audit trail kept as korvan-report.sqlite.old-20231114T221320Z")}));
        EXPECT_EQ(ReadBytes(file + ".old-20231114T221320Z"), before);
    }
}

// Bytes that are no database in the trail's place tell nothing of a version:
// the new trail says the earlier file could not be read, and what the
// watermark knew of the entries it held.
TEST_F(ReportStoreTest, AFileThatIsNoDatabaseIsResetWithWhatTheWatermarkKnewOfIt)
{
    const std::string message = "Reset audit trail because the existing database could not be read";
    struct Case {
        const char* name;
        std::string bytes;
        int entriesBefore;  // written by an earlier start: its watermark tells of them
        std::vector<std::string> firstRow;
    };
    const auto afterThree = Row(2, message, 'S',
                                "The earlier file is no database; entries up to 3 (the last written "
                                "2023-11-14T22:13:20Z) were stored before; what remains is kept as "
                                "korvan-report.sqlite.old");
    const std::vector<Case> cases{
        {"[]", "[]", 3, afterThree},
        {"text", std::string(4096, 'x'), 3, afterThree},
        {"zeros", std::string(4096, '\0'), 3, afterThree},
        {"text, no watermark", std::string(4096, 'x'), 0,
         Row(1, message, 'S',
             "The earlier file is no database; no entries were stored before; what remains is kept as "
             "korvan-report.sqlite.old")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kesto::testing::TempDir caseDir;
        const std::string file = caseDir / "korvan-report.sqlite";
        if (c.entriesBefore > 0) {
            ReportStore earlier(file, &TestClock);
            for (int i = 0; i < c.entriesBefore; ++i) {
                earlier.Write(5, "before");
            }
        }
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_EQ(ReportStore(file, &TestClock).GetMovedAsidePath(), file + ".old");
        EXPECT_EQ(Sql(file).Query(kRowColumns), (Rows{c.firstRow}));
        EXPECT_EQ(ReadBytes(file + ".old"), c.bytes);
    }
}

TEST_F(ReportStoreTest, OldNameIsUsedWhenFreeAndTheTimeStampedNameIsNeverReplacedEither)
{
    MakeDatabase(path, 1);
    dir.WriteFile("korvan-report.sqlite.old-20231114T221320Z", "earlier");
    EXPECT_EQ(Open()->GetMovedAsidePath(), path + ".old");
    MakeDatabase(path + ".next", 1);
    std::filesystem::rename(path + ".next", path);
    EXPECT_EQ(Open()->GetMovedAsidePath(), path + ".old-20231114T221320Z-2");
    EXPECT_EQ(dir.ReadFile("korvan-report.sqlite.old-20231114T221320Z"), "earlier");
}

// Another process (the sqlite3 shell) holding a lock on the file until released.
class LockingProcess {
public:
    LockingProcess(const std::string& path, const std::string& begin)
    {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        child_ = fork();
        if (child_ == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            close(toChild[1]);
            close(fromChild[0]);
            execlp("sqlite3", "sqlite3", path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        toChild_ = toChild[1];
        fromChild_ = fromChild[0];
        const std::string script = begin + "\nSELECT 'locked';\n";
        EXPECT_EQ(write(toChild_, script.data(), script.size()), static_cast<ssize_t>(script.size()));
        char reply[7] = {};
        EXPECT_EQ(read(fromChild_, reply, 6), 6);
        EXPECT_STREQ(reply, "locked");
    }
    ~LockingProcess() { Release(); }
    void Release()
    {
        if (child_ <= 0) {
            return;
        }
        close(toChild_);
        int status = 0;
        waitpid(child_, &status, 0);
        close(fromChild_);
        child_ = 0;
    }

private:
    pid_t child_ = 0;
    int toChild_ = -1;
    int fromChild_ = -1;
};

// Another process holds the file locked: the store must neither move nor
// change it, and has no trail until the lock is gone.
TEST_F(ReportStoreTest, FileLockedByAnotherProcessIsLeftUntouchedUntilTheLockIsGone)
{
    MakeDatabase(path, 1);
    const std::string before = ReadBytes(path);
    LockingProcess other(path, "BEGIN EXCLUSIVE;");

    kesto::testing::LogCapture log;
    ReportStore store(path, &TestClock);
    EXPECT_EQ(store.GetMovedAsidePath(), "");
    EXPECT_FALSE(store.OpenTrail());
    store.Write(5, "lost");
    EXPECT_TRUE(log.Contains("Audit trail database stays locked by another process: no audit trail"));
    EXPECT_TRUE(log.Contains("Failed to write to report store."));
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_FALSE(std::filesystem::exists(path + ".old"));

    other.Release();
    EXPECT_TRUE(store.OpenTrail());
    EXPECT_EQ(store.GetMovedAsidePath(), path + ".old");
    EXPECT_EQ(ReadBytes(path + ".old"), before);
}

TEST_F(ReportStoreTest, LockReleasedWhileStartingIsWaitedFor)
{
    Open()->Write(5, "earlier");
    // In WAL mode readers pass a writer's lock: a rollback journal lets the
    // other process keep the store from even reading.
    Sql(path).Exec("PRAGMA journal_mode=DELETE");
    LockingProcess other(path, "BEGIN EXCLUSIVE;");
    std::thread release([&other]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.Release();
    });
    const auto store = Open();
    release.join();
    EXPECT_TRUE(store->OpenTrail());
    store->Write(5, "later");
    EXPECT_EQ(Sql(path).Query(kRowColumns), (Rows{Row(5, "earlier"), Row(5, "later")}));
}

// A trail that is truncated or has a damaged page is moved aside as it is and
// a new trail starts with a warning; the damage is never found mid-session.
TEST_F(ReportStoreTest, DamagedFilesAreMovedAsideAndTheNewTrailSaysWhy)
{
    const std::string damaged = "Reset audit trail because the existing database was damaged";
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
    };
    const std::vector<Case> cases{
        {"truncated", [](std::string& bytes) { bytes.resize(bytes.size() / 2); }},
        {"damaged page", [](std::string& bytes) { bytes.replace(bytes.size() - 4096, 64, std::string(64, '\xA5')); }},
        {"damaged schema", [](std::string& bytes) { bytes.replace(100, 64, std::string(64, '\x5A')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kesto::testing::TempDir caseDir;
        const std::string file = caseDir / "korvan-report.sqlite";
        {
            ReportStore earlier(file, &TestClock);
            for (int i = 0; i < 200; ++i) {
                earlier.WriteWithParameter(5, "earlier", std::string(100, 'p'));
            }
        }
        std::string bytes = ReadBytes(file);
        ASSERT_GT(bytes.size(), 8 * 4096U);
        c.damage(bytes);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

        {
            ReportStore store(file, &TestClock);
            EXPECT_TRUE(store.OpenTrail());
            EXPECT_EQ(store.GetMovedAsidePath(), file + ".old");
            store.Write(5, "after");
        }
        EXPECT_EQ(ReadBytes(file + ".old"), bytes);
        EXPECT_EQ(Sql(file).Query(kRowColumns),
                  (Rows{Row(1, damaged, 'S', "Earlier audit trail kept as korvan-report.sqlite.old"), Row(5, "after")}));
    }
}

// Another process holding the write lock delays entries, never the caller:
// they are held back and stored in order once the lock is free.
TEST_F(ReportStoreTest, WriteLockOfAnotherProcessHoldsEntriesBackInOrder)
{
    const auto store = Open();
    store->Write(5, "first");
    LockingProcess other(path, "BEGIN IMMEDIATE;");
    const auto start = std::chrono::steady_clock::now();
    store->Write(5, "second");
    store->WriteWithParameter(5, "third", "p");
    // Two busy waits of a tenth of a second, not two of seconds (4 s before).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(store->GetPendingCount(), 2U);
    other.Release();
    store->Write(5, "fourth");
    EXPECT_EQ(store->GetPendingCount(), 0U);
    EXPECT_EQ(Sql(path).Query(kRowColumns),
              (Rows{Row(5, "first"), Row(5, "second"), Row(5, "third", 'S', "p"), Row(5, "fourth")}));
}

// Entries still held back when the store closes are stored then.
TEST_F(ReportStoreTest, HeldBackEntriesAreStoredAtExitOnceTheLockIsFree)
{
    auto store = Open();
    {
        LockingProcess other(path, "BEGIN IMMEDIATE;");
        store->Write(5, "held");
    }
    store.reset();
    EXPECT_EQ(Sql(path).Query(kRowColumns), (Rows{Row(5, "held")}));
}

// The users behind sessions, as the user manager answers for them.
class SessionUsers : public user::IUserManager {
public:
    struct User {
        kesto::UserType type;
        kesto::UserName name;
        std::optional<std::string> uniqueName;
    };
    std::map<user::SessionId, User> users;

    std::string GetSiteId() override { return {}; }
    std::optional<kesto::UserName> GetFullName(user::SessionId session) override
    {
        return users.count(session) != 0 ? std::optional(users[session].name) : std::nullopt;
    }
    std::optional<kesto::UserType> GetUserType(user::SessionId session) override
    {
        return users.count(session) != 0 ? std::optional(users[session].type) : std::nullopt;
    }
    std::optional<std::string> GetUniqueName(user::SessionId session) override
    {
        return users.count(session) != 0 ? users[session].uniqueName : std::nullopt;
    }
    std::optional<std::string> GetCompanyTag(user::SessionId) override { return std::nullopt; }
    bool IsUserOfType(user::SessionId, const kesto::UserType&) override { return false; }
    kesto::ErrorCode JoinExistingSiteWithLocalUserList(user::SessionId, std::shared_ptr<kesto::IJsonFile>) override
    {
        return kesto::kNoError;
    }
    kesto::ErrorCode RestoreLocalUserList(user::SessionId, std::shared_ptr<kesto::IJsonFile>) override
    {
        return kesto::kNoError;
    }
};

// The store's user sources, with session 5 of olga, a user administrator, and
// session 6 of sam, a system administrator; nobody logged in.
std::pair<std::shared_ptr<user::LoginService>, std::shared_ptr<SessionUsers>> SessionsOfTwoAdministrators(
    ReportStore& store)
{
    auto login = std::make_shared<user::LoginService>();
    auto users = std::make_shared<SessionUsers>();
    users->users[5] = {kesto::UserType::kUserAdmin, {"Olga", "Admin"}, "olga"};
    users->users[6] = {kesto::UserType::kSysAdmin, {"Sam", "Admin"}, "sam"};
    store.SetUserSources(login, users);
    return {login, users};
}

// A screen act names the user of the session the login service holds as the
// act is taken; a row written with no act given names nobody, whoever is
// logged in as it is written.
TEST_F(ReportStoreTest, AScreenActNamesTheLoginItWasTakenUnderAndNoActNamesNobody)
{
    auto store = Open();
    auto login = std::make_shared<user::LoginService>();
    auto users = std::make_shared<SessionUsers>();
    users->users[5] = {kesto::UserType::kUserAdmin, {"Olga", "Admin"}, "olga"};
    users->users[77] = {kesto::UserType::kOperator, {"Nina", "Nameless"}, std::nullopt};
    store->SetUserSources(login, users);
    const auto act = [&store](const char* message) {
        const kesto::TaskContext::Scope scope(store->ActorContext());
        store->Write(4, message);
    };

    act("nobody");
    login->RegisterLoginWithSessionId(5);
    act("olga");
    store->Write(4, "no act while olga is logged in");
    login->RegisterLoginWithSessionId(77);
    act("no unique name");
    login->RegisterLoginWithSessionId(78);
    act("session without user");
    login->RegisterLogoutWithSessionId(78);
    act("nobody again");

    EXPECT_EQ(Sql(path).Query(kRowColumns),
              (Rows{Row(4, "nobody"), Row(4, 2, "Olga", "Admin", "olga", "olga", ' '),
                    Row(4, "no act while olga is logged in"),
                    Row(4, 1, "Nina", "Nameless", "N/A", "no unique name", ' '),
                    Row(4, 0, "None", "", "N/A", "session without user", ' '), Row(4, "nobody again")}));
}

// Work that a screen action or a request posts names who asked for it as they
// were when it was posted, not whoever is logged in when it runs: the user
// of a screen action after their logout, nobody for an anonymous request
// while someone is logged in.
TEST_F(ReportStoreTest, PostedWorkNamesWhoAskedForItWhenItWasPosted)
{
    auto store = Open();
    const auto [login, users] = SessionsOfTwoAdministrators(*store);
    auto loop = std::make_shared<kesto::glib::Mainloop>();
    std::vector<std::unique_ptr<kesto::IIdleTask>> tasks;
    const auto post = [&](const char* message) {
        tasks.push_back(loop->CreateIdleTask([&store, message] {
            store->Write(4, message);
            return false;
        }));
    };

    login->RegisterLoginWithSessionId(5);
    {
        const kesto::TaskContext::Scope action(store->ActorContext());
        post("olga's screen work");
    }
    {
        store->BeginWebWork(std::nullopt);
        const kesto::TaskContext::Scope request(store->ActorContext());
        post("anonymous work");
        store->EndWebWork();
    }
    login->RegisterLogoutWithSessionId(5);
    login->RegisterLoginWithSessionId(6);
    kesto::testing::RunUntilIdle();

    EXPECT_EQ(Sql(path).Query(kRowColumns), (Rows{Row(4, 2, "Olga", "Admin", "olga", "olga's screen work", ' '),
                                                  Row(4, "anonymous work")}));
}

// A directory call runs on a thread of its own, and its outcome is recorded
// back on the main loop: the rows of that outcome name who asked for the call,
// also when the screen's login changed while the server was asked.
TEST_F(ReportStoreTest, TheRowsOfADirectoryCallsOutcomeNameWhoAskedForIt)
{
    auto store = Open();
    const auto [login, users] = SessionsOfTwoAdministrators(*store);
    auto loop = std::make_shared<kesto::glib::Mainloop>();
    std::promise<void> serverAnswers;
    bool recorded = false;
    {
        user::DirectoryWorker worker(loop);
        login->RegisterLoginWithSessionId(5);
        {
            const kesto::TaskContext::Scope action(store->ActorContext());
            ASSERT_TRUE(worker.Post([&store, &recorded, answer = serverAnswers.get_future().share()] {
                answer.wait();
                return user::DirectoryWorker::Continuation([&store, &recorded] {
                    store->Write(4, "outcome of olga's bind");
                    recorded = true;
                });
            }));
        }
        login->RegisterLogoutWithSessionId(5);
        login->RegisterLoginWithSessionId(6);
        serverAnswers.set_value();
        ASSERT_TRUE(kesto::testing::RunUntil([&recorded] { return recorded; }, std::chrono::seconds(30)));
    }

    EXPECT_EQ(Sql(path).Query(kRowColumns), (Rows{Row(4, 2, "Olga", "Admin", "olga", "outcome of olga's bind", ' ')}));
}

// An act names the user logged in when it was taken in every row it writes,
// also once it has ended that login itself: a screen action that logs out, a
// request whose change dropped its own session. A screen act taken with
// nobody logged in names nobody, whoever logs in meanwhile (a login's own
// row names its user outright).
TEST_F(ReportStoreTest, AnActsRowsNameItsAuthorAlsoAfterTheActEndedTheirLogin)
{
    auto store = Open();
    const auto [login, users] = SessionsOfTwoAdministrators(*store);

    login->RegisterLoginWithSessionId(5);
    {
        const kesto::TaskContext::Scope action(store->ActorContext());
        login->RegisterLogoutWithSessionId(5);
        store->Write(4, "screen action after its logout");
    }
    {
        store->BeginWebWork(6);
        const kesto::TaskContext::Scope request(store->ActorContext());
        const auto sam = users->users[6];
        users->users.erase(6);
        store->Write(4, "request after its session was dropped");
        users->users[6] = sam;
        store->EndWebWork();
    }
    {
        const kesto::TaskContext::Scope action(store->ActorContext());
        store->Write(4, "screen login before it");
        login->RegisterLoginWithSessionId(5);
        store->Write(4, "screen login after it");
    }

    EXPECT_EQ(Sql(path).Query(kRowColumns),
              (Rows{Row(4, 2, "Olga", "Admin", "olga", "screen action after its logout", ' '),
                    Row(4, 3, "Sam", "Admin", "sam", "request after its session was dropped", ' '),
                    Row(4, "screen login before it"), Row(4, "screen login after it")}));
}

TEST_F(ReportStoreTest, EveryWriteFormGivesItsRow)
{
    auto store = Open();
    IAudittrailWriter& audit = *store;
    kesto::IReportWriter& writer = *store;
    audit.WriteCode(static_cast<kesto::ErrorCode>(-93755));
    writer.WriteCode(static_cast<kesto::ErrorCode>(-93755));
    audit.WriteCode(static_cast<kesto::ErrorCode>(35854));
    audit.WriteCode(kesto::kNoError);
    audit.WriteSettingChange("Brightness changed", "Old value: ${old_value}; New value: ${new_value}", "5", "10");
    writer.WriteWithKeyValue(5, "Key value", "K", "V");
    writer.WriteWithValue(5, "Volume", kesto::ReportValueUnit::kLitres, 12.5F);
    writer.WriteWithValue(5, "Plain", static_cast<kesto::ReportValueUnit>('x'), 1.0F);
    writer.WriteWithParameter(5, "Flagged", "text", 7);
    audit.WriteCodeWithParameter(static_cast<kesto::ErrorCode>(-1), "why");

    EXPECT_EQ(Sql(path).Query(kRowColumns),
              (Rows{Row(2, "-93755"), Row(2, "-93755"), Row(1, "35854"), Row(1, "0"),
                    Row(3, "Brightness changed", 'S', "Old value: ${old_value}; New value: ${new_value}^5^10"),
                    Row(5, "Key value", 'S', "K: V"), Row(5, "Volume", 'S', "12.500000 litres"),
                    Row(5, "Plain", 'S', "1.000000 "), Row(5, "Flagged", 'S', "text"), Row(2, "-1", 'S', "why")}));
    EXPECT_EQ(Sql(path).Query("SELECT DISTINCT datetime FROM audittrail"), (Rows{{"1700000000"}}));
}

TEST_F(ReportStoreTest, FailedParameterInsertStoresNeitherRow)
{
    auto store = Open();
    Sql(path).Exec("CREATE TRIGGER refuse BEFORE INSERT ON parameters WHEN NEW.parameter = 'refused' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    kesto::testing::LogCapture log;
    EXPECT_FALSE(store->WriteEntry(5, "with parameter", ParameterType::kText, "refused"));
    EXPECT_TRUE(store->WriteEntry(5, "after", ParameterType::kText, "fine"));
    EXPECT_TRUE(log.Contains("Failed to write to report store."));
    EXPECT_EQ(Sql(path).Query(kRowColumns), (Rows{Row(2, "Audit trail entries were lost because writing them failed", 'S', "1 entries between 2023-11-14T22:13:20Z and 2023-11-14T22:13:20Z"), Row(5, "after", 'S', "fine")}));
}

// A commit refused at the end of the transaction must not leave that
// transaction open to swallow the entries that follow.
TEST_F(ReportStoreTest, FailedCommitIsRolledBackAndLaterEntriesAreStored)
{
    auto store = Open();
    // A deferred foreign key that the marked entry violates only at COMMIT.
    Sql(path).Exec("CREATE TABLE target (id INTEGER PRIMARY KEY); "
                   "CREATE TABLE dangling (ref INTEGER REFERENCES target(id) DEFERRABLE INITIALLY DEFERRED); "
                   "CREATE TRIGGER poison AFTER INSERT ON parameters WHEN NEW.parameter = 'poison' "
                   "BEGIN INSERT INTO dangling VALUES (42); END");
    ASSERT_EQ(sqlite3_exec(store->GetClient()->GetHandle(), "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_FALSE(store->WriteEntry(5, "refused at commit", ParameterType::kText, "poison"));
    EXPECT_TRUE(store->WriteEntry(5, "next"));
    EXPECT_EQ(Sql(path).Query(kRowColumns), (Rows{Row(2, "Audit trail entries were lost because writing them failed", 'S', "1 entries between 2023-11-14T22:13:20Z and 2023-11-14T22:13:20Z"), Row(5, "next")}));
}

TEST_F(ReportStoreTest, LastEntryTimeIsThatOfTheNewestEntryEvenAfterTheClockWentBack)
{
    auto store = Open();
    EXPECT_EQ(store->GetLastEntryTime(), 0);
    store->Write(5, "first");
    gNow -= 3600;
    store->Write(5, "second");
    EXPECT_EQ(store->GetLastEntryTime(), gNow);
    gNow += 3600;
}

TEST_F(ReportStoreTest, AFullTrailsPagesAreNotKeptAfterTheStartReadThemAll)
{
    Open()->Write(5, "first");
    {
        // About 5 MB of entries, more than SQLite's default cache of 2 MB.
        Sql sql(path);
        std::string columns;
        for (const auto& row : sql.Query("PRAGMA table_info(audittrail)")) {
            if (row[1] != "id") {
                columns += (columns.empty() ? "" : ", ") + row[1];
            }
        }
        sql.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) INSERT INTO "
                 "audittrail (" + columns + ") SELECT " + columns + " FROM audittrail, n");
        sql.Exec("UPDATE audittrail SET message = hex(randomblob(100))");
    }
    // The start checks every page of the file.
    auto store = Open();
    int used = 0;
    int highest = 0;
    ASSERT_EQ(sqlite3_db_status(store->GetClient()->GetHandle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0),
              SQLITE_OK);
    EXPECT_LT(used, 1024 * 1024);
    EXPECT_EQ(store->GetTotalEntryCount(), 20001U);
}

TEST_F(ReportStoreTest, WritersOnTwoThreadsEachGetTheirOwnTransaction)
{
    auto store = Open();
    const auto burst = [&store](int category) {
        for (int i = 0; i < 100; ++i) {
            store->WriteEntry(category, "entry", ParameterType::kText, std::to_string(category * 1000 + i));
        }
    };
    std::thread other(burst, 5);
    burst(4);
    other.join();
    Sql sql(path);
    EXPECT_EQ(sql.Query("SELECT COUNT(*), COUNT(DISTINCT p.parameter) FROM audittrail a JOIN parameters p "
                        "ON a.id = p.audittrail_id WHERE p.parameter / 1000 = a.category"),
              (Rows{{"200", "200"}}));
}

// A child writes a burst and reports each entry once it was committed; it is
// killed at a chosen count. Every reported entry must be in a sound file.
TEST_F(ReportStoreTest, KillDuringBurstKeepsEveryCommittedEntryAndASoundFile)
{
    std::mt19937 random(20231114);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        kesto::testing::TempDir roundDir;
        const std::string file = roundDir / "korvan-report.sqlite";
        int reports[2];
        ASSERT_EQ(pipe(reports), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(reports[0]);
            ReportStore store(file, &TestClock);
            for (std::uint32_t n = 1;; ++n) {
                if (store.WriteEntry(5, "burst", ParameterType::kText, std::to_string(n)) &&
                    write(reports[1], &n, sizeof n) != sizeof n) {
                    _exit(1);
                }
            }
        }
        close(reports[1]);
        const std::uint32_t killAfter = std::uniform_int_distribution<std::uint32_t>(1, 40)(random);
        std::set<std::string> reported;
        std::uint32_t n = 0;
        while (read(reports[0], &n, sizeof n) == sizeof n) {
            reported.insert(std::to_string(n));
            if (reported.size() == killAfter) {
                kill(child, SIGKILL);
            }
        }
        close(reports[0]);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        Sql sql(file);
        EXPECT_EQ(sql.Query("PRAGMA integrity_check"), (Rows{{"ok"}}));
        std::set<std::string> stored;
        for (const auto& row : sql.Query("SELECT p.parameter FROM audittrail a JOIN parameters p "
                                         "ON a.id = p.audittrail_id")) {
            stored.insert(row[0]);
        }
        for (const auto& id : reported) {
            EXPECT_EQ(stored.count(id), 1U) << id;
        }
        EXPECT_EQ(sql.Query("SELECT COUNT(*) FROM audittrail a LEFT JOIN parameters p ON a.id = p.audittrail_id "
                            "WHERE p.audittrail_id IS NULL"),
                  (Rows{{"0"}}));
    }
}


constexpr const char* kLostEntries = "Reset audit trail because entries of the existing database were lost";

std::string Parameter(const std::string& file, int id)
{
    const Rows rows = Sql(file).Query("SELECT parameter FROM parameters WHERE audittrail_id = " + std::to_string(id));
    return rows.empty() ? std::string() : rows[0][0];
}

// Once entries were written, a trail that is missing, empty, or whose
// write-ahead log was lost or cut is damage: what is left is kept aside and
// the new trail starts by saying which entries had been stored. A log that
// is whole loses nothing and changes nothing.
TEST_F(ReportStoreTest, TrailThatLostEntriesIsSetAsideAndTheNewTrailSaysWhatWasStored)
{
    struct Case {
        const char* name;
        // Acts on the files a crash left: the database, its log and the watermark.
        std::function<void(const std::string&)> damage;
        bool lost;
        bool keptAside;
        std::string told = "entries up to 105 (the last written";
    };
    const auto cut = [](const std::string& file, std::size_t size) { std::filesystem::resize_file(file, size); };
    const std::vector<Case> cases{
        {"log whole", [](const std::string&) {}, false, false},
        {"log removed", [](const std::string& f) { std::filesystem::remove(f + "-wal"); }, true, true},
        {"log emptied", [&](const std::string& f) { cut(f + "-wal", 0); }, true, true},
        {"log cut in half",
         [&](const std::string& f) { cut(f + "-wal", std::filesystem::file_size(f + "-wal") / 2); }, true, true},
        {"database emptied", [&](const std::string& f) { cut(f, 0), std::filesystem::remove(f + "-wal"); }, true,
         true},
        {"database removed",
         [](const std::string& f) { std::filesystem::remove(f), std::filesystem::remove(f + "-wal"); }, true, false},
        {"database removed, log left", [](const std::string& f) { std::filesystem::remove(f); }, true, true},
        {"database emptied, watermark damaged",
         [&](const std::string& f) {
             cut(f, 0), std::filesystem::remove(f + "-wal");
             std::ofstream(ReportStore::WatermarkPathFor(f), std::ios::trunc) << "{\"LastId\": ";
         },
         true, true, "entries up to an unknown id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kesto::testing::TempDir caseDir;
        const std::string file = caseDir / "korvan-report.sqlite";
        // A run that ends without closing the trail, as at a power cut: the
        // newest entries are in the log only.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ReportStore earlier(file, &TestClock);
            for (int i = 0; i < 100; ++i) {
                earlier.WriteWithParameter(5, "earlier", std::to_string(i));
            }
            sqlite3_wal_checkpoint_v2(earlier.GetClient()->GetHandle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                      nullptr);
            for (int i = 100; i < 105; ++i) {
                earlier.WriteWithParameter(5, "earlier", std::to_string(i));
            }
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_GT(std::filesystem::file_size(file + "-wal"), 0U);
        c.damage(file);

        kesto::testing::LogCapture log;
        {
            ReportStore store(file, &TestClock);
            ASSERT_TRUE(store.OpenTrail());
            EXPECT_EQ(store.GetMovedAsidePath().empty(), !c.keptAside);
            store.Write(5, "after");
        }
        const Rows rows = Sql(file).Query("SELECT id, category, message FROM audittrail ORDER BY id");
        if (!c.lost) {
            ASSERT_EQ(rows.size(), 106U);
            EXPECT_EQ(rows[104][0], "105");
            EXPECT_FALSE(log.Contains("lost entries"));
            continue;
        }
        EXPECT_EQ(rows, (Rows{{"1", "2", kLostEntries}, {"2", "5", "after"}}));
        EXPECT_THAT(Parameter(file, 1), ::testing::HasSubstr(c.told));
        if (c.keptAside) {
            EXPECT_TRUE(std::filesystem::exists(file + ".old") || std::filesystem::exists(file + ".old-wal"));
        }
        // The new trail is the one the watermark follows now.
        ReportStore again(file, &TestClock);
        EXPECT_EQ(Sql(file).Query("SELECT COUNT(*) FROM audittrail"), (Rows{{"2"}}));
    }
}

// Emptying the trail on purpose is not damage at the next start.
TEST_F(ReportStoreTest, TrailEmptiedOnPurposeStartsWithoutAReset)
{
    {
        auto store = Open();
        store->Write(5, "one");
        store->Write(5, "two");
        ASSERT_TRUE(store->DeleteAllEntries());
    }
    auto store = Open();
    EXPECT_TRUE(store->GetMovedAsidePath().empty());
    EXPECT_TRUE(Sql(path).Query("SELECT * FROM audittrail").empty());
}

// A link as the trail (even one whose target is missing) or no directory at
// all: no trail, and nothing is made where a link points.
TEST_F(ReportStoreTest, LinkedOrPathlessTrailIsRefused)
{
    {
        kesto::testing::LogCapture log;
        std::filesystem::create_symlink(dir / "elsewhere.sqlite", path);
        ReportStore store(path, &TestClock);
        EXPECT_FALSE(store.OpenTrail());
        EXPECT_FALSE(store.WriteEntry(5, "nowhere"));
        EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.sqlite"));
        EXPECT_TRUE(log.Contains("is a symbolic link: refused"));
    }
    {
        std::filesystem::remove(path);
        Open()->Write(5, "real");
        std::filesystem::rename(path, dir / "real.sqlite");
        std::filesystem::create_symlink(dir / "real.sqlite", path);
        ReportStore store(path, &TestClock);
        EXPECT_FALSE(store.OpenTrail());
    }
    kesto::testing::LogCapture log;
    ReportStore store("", &TestClock);
    EXPECT_FALSE(store.OpenTrail());
    EXPECT_TRUE(log.Contains("No writable configuration directory: no audit trail"));
}

// Entries the medium refused are told by one entry, with their number and
// times, in front of the first entry stored again, whether room is made
// during the run or only before the next start.
TEST_F(ReportStoreTest, EntriesRefusedByAFullMediumAreCountedOnceRoomIsMade)
{
    const std::string told = "Audit trail entries were lost because writing them failed";
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "room made before the next start" : "room made while running");
        kesto::testing::TempDir caseDir;
        const std::string file = caseDir / "korvan-report.sqlite";
        auto store = std::make_unique<ReportStore>(file, &TestClock);
        store->Write(5, "before");
        {
            // No file grows: the small watermark is still rewritten whole.
            kesto::testing::FullMedium full(
                std::max(std::filesystem::file_size(file), std::filesystem::file_size(file + "-wal")));
            ASSERT_TRUE(full.IsActive());
            gNow += 10;
            EXPECT_FALSE(store->WriteEntry(5, "refused one", ParameterType::kText, std::string(8000, 'x')));
            gNow += 50;
            EXPECT_FALSE(store->WriteEntry(5, "refused two", ParameterType::kText, std::string(8000, 'y')));
            EXPECT_EQ(store->GetLostEntryCount(), 2U);
            if (restart) {
                store.reset();
            }
        }
        gNow += 5;
        if (restart) {
            store = std::make_unique<ReportStore>(file, &TestClock);
        }
        store->Write(5, "after");
        gNow -= 65;
        EXPECT_EQ(Sql(file).Query("SELECT message FROM audittrail ORDER BY id"),
                  (Rows{{"before"}, {told}, {"after"}}));
        EXPECT_EQ(Parameter(file, 2), "2 entries between 2023-11-14T22:13:30Z and 2023-11-14T22:14:20Z");
        // Told once only.
        store = std::make_unique<ReportStore>(file, &TestClock);
        store->Write(5, "later");
        EXPECT_EQ(Sql(file).Query("SELECT COUNT(*) FROM audittrail WHERE message = '" + told + "'"), (Rows{{"1"}}));
    }
}
// The entries of one batch (a request's, an event's) are stored in one
// transaction with one watermark save, in order, once the batch ends; a read
// or an entry whose result is asked for stores what was gathered first.
TEST_F(ReportStoreTest, EntriesOfOneBatchCommitTogetherAtItsEnd)
{
    auto store = Open();
    store->Write(5, "alone");
    const auto saves = [this] { return TrailWatermarkSequence(ReportStore::WatermarkPathFor(path)); };
    const std::uint64_t before = saves();
    {
        const EntryBatch outer(store.get());
        {
            const EntryBatch inner(store.get());
            for (int i = 0; i < 16; ++i) {
                store->WriteWithParameter(5, "change", std::to_string(i));
            }
        }
        EXPECT_EQ(Sql(path).Query("SELECT COUNT(*) FROM audittrail"), (Rows{{"1"}})) << "stored before its end";
        EXPECT_EQ(saves(), before);
        // Another thread's entries are not part of it.
        std::thread([&store] { store->Write(6, "other thread"); }).join();
        EXPECT_EQ(saves(), before + 1);
    }
    EXPECT_EQ(saves(), before + 2);
    const Rows rows = Sql(path).Query("SELECT message FROM audittrail ORDER BY id");
    ASSERT_EQ(rows.size(), 18U);
    EXPECT_EQ(rows[1][0], "other thread");
    EXPECT_EQ(Parameter(path, 18), "15");
    {
        const EntryBatch batch(store.get());
        store->Write(5, "gathered");
        EXPECT_EQ(store->GetTotalEntryCount(), 19U);
        store->Write(5, "gathered too");
        EXPECT_TRUE(store->WriteEntry(5, "asked for"));
        EXPECT_EQ(Sql(path).Query("SELECT message FROM audittrail WHERE id > 19 ORDER BY id"),
                  (Rows{{"gathered too"}, {"asked for"}}));
    }
}

// An orderly exit closes the trail while a request on another thread may
// still be gathering its batch: the close stores what was gathered.
TEST_F(ReportStoreTest, CloseStoresWhatAnotherThreadsOpenBatchGathered)
{
    auto store = Open();
    std::promise<void> gathered;
    std::promise<void> closed;
    std::thread request([&store, &gathered, &closed] {
        const EntryBatch batch(store.get());
        store->Write(5, "first of the request");
        store->WriteWithParameter(5, "second of the request", "p");
        gathered.set_value();
        closed.get_future().wait();
    });
    gathered.get_future().wait();
    store->Close();
    closed.set_value();
    request.join();
    EXPECT_EQ(Sql(path).Query("SELECT message FROM audittrail WHERE message LIKE '%request' ORDER BY id"),
              (Rows{{"first of the request"}, {"second of the request"}}));
}

// Scratch files that watermark saves cut short left behind are removed at
// start; other files beside it stay.
TEST_F(ReportStoreTest, WatermarkScratchFilesAreSweptAtStart)
{
    Open()->Write(5, "one");
    const std::string watermark = ReportStore::WatermarkPathFor(path);
    for (const char* suffix : {".korvan-write-Ab12Cd", ".korvan-write-000000", ".keep01"}) {
        std::ofstream(watermark + suffix) << "scratch";
    }
    Open();
    EXPECT_FALSE(std::filesystem::exists(watermark + ".korvan-write-Ab12Cd"));
    EXPECT_FALSE(std::filesystem::exists(watermark + ".korvan-write-000000"));
    EXPECT_TRUE(std::filesystem::exists(watermark + ".keep01"));
}

// A change whose file stood there as no regular file (damage found as a link)
// is taken back as damage: an empty file the start stops on again, never no
// file, which would start on defaults.
TEST(ChangeUnderWayTest, AFileThatWasNoRegularFileIsPutBackAsDamage)
{
    kesto::testing::LogCapture quiet;
    kesto::testing::TempDir dir;
    const std::string file = (dir.Path() / "instrument-settings.json").string();
    std::filesystem::create_symlink("/dev/zero", file);
    {
        ReportStore store((dir.Path() / "audit.db").string());
        store.BeginBatch();
        ASSERT_TRUE(store.BeforeReplacing(file));
        ASSERT_TRUE(kesto::ReplaceFileDurably(file, R"({"Settings": {}})"));
        // The program stops here, before the change's rows.
    }
    ReportStore next((dir.Path() / "audit.db").string());
    EXPECT_TRUE(next.TakeBackInterruptedChange());
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    EXPECT_EQ(std::filesystem::file_size(file), 0U);
    EXPECT_EQ(next.GetEntries().back().message, ReportStore::kChangeTakenBackText);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "change-in-progress.json"));
}

// Two requests in flight: only the one whose batch is open keeps a change.
// The other, writing at once, neither puts that change back nor ends it, and
// a stop before its rows still has it taken back at the next start.
TEST(ChangeUnderWayTest, AnotherRequestsEndLeavesTheChangeUnderWayAlone)
{
    kesto::testing::LogCapture quiet;
    kesto::testing::TempDir dir;
    const std::string file = (dir.Path() / "instrument-settings.json").string();
    const std::filesystem::path journal = dir.Path() / "change-in-progress.json";
    ASSERT_TRUE(kesto::ReplaceFileDurably(file, "before"));
    {
        ReportStore store((dir.Path() / "audit.db").string());
        store.BeginBatch();
        ASSERT_TRUE(store.BeforeReplacing(file));
        ASSERT_TRUE(kesto::ReplaceFileDurably(file, "after"));
        for (const bool carriedOut : {false, true}) {
            std::thread([&store, carriedOut] {
                store.BeginBatch();
                store.SettleChange(carriedOut);
                store.EndBatch();
            }).join();
            EXPECT_EQ(kesto::ReadFileToString(file), "after") << carriedOut;
            EXPECT_TRUE(std::filesystem::exists(journal)) << carriedOut;
        }
        // The program stops here, before the first request's rows.
    }
    ReportStore next((dir.Path() / "audit.db").string());
    EXPECT_TRUE(next.TakeBackInterruptedChange());
    EXPECT_EQ(kesto::ReadFileToString(file), "before");
    EXPECT_EQ(next.GetEntries().back().message, ReportStore::kChangeTakenBackText);
}

// A journal damaged on the medium is refused at start: set aside whole under
// a name of its own (an earlier one kept), told by a row, nothing put back
// from it, and the start and the next change go on.
TEST(ChangeUnderWayTest, ADamagedJournalIsSetAsideAndTold)
{
    kesto::testing::LogCapture quiet;
    kesto::testing::TempDir dir;
    const std::string file = (dir.Path() / "instrument-settings.json").string();
    const std::string journal = (dir.Path() / "change-in-progress.json").string();
    static const char kNotText[] = "\0\xff not a journal";
    const std::string damaged[] = {
        R"({"Started": 1, "UserType": 0, "Files": [{"Name": "instrument-settings.json", "Bef)",
        std::string(kNotText, sizeof kNotText - 1),
        R"({"Started": 1, "UserType": 0, "Files": [{"Name": "../instrument-settings.json", "Before": "x"}]})",
        R"({"Started": 1, "UserType": 0, "Files": [{"Name": "instrument-settings.json", "Before": 7}]})",
    };
    for (std::size_t i = 0; i < std::size(damaged); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(kesto::ReplaceFileDurably(file, "current"));
        ASSERT_TRUE(kesto::ReplaceFileDurably(journal, damaged[i]));
        ReportStore next((dir.Path() / "audit.db").string());
        EXPECT_TRUE(next.TakeBackInterruptedChange());
        EXPECT_EQ(kesto::ReadFileToString(file), "current");
        EXPECT_FALSE(std::filesystem::exists(journal));
        const std::string aside = journal + ".damaged" + (i == 0 ? "" : "-" + std::to_string(i));
        EXPECT_EQ(kesto::ReadFileToString(aside), damaged[i]);
        const auto entries = next.GetEntries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().message, "Unreadable change left under way");
        EXPECT_EQ(entries.back().category, IAudittrailWriter::kCategoryWarning);
        EXPECT_EQ(entries.back().parameter,
                  "Kept as " + std::filesystem::path(aside).filename().string() +
                      ": the files it names may hold a change without its record");
        // The next change keeps a journal of its own and ends as ever.
        next.BeginBatch();
        ASSERT_TRUE(next.BeforeReplacing(file));
        ASSERT_TRUE(kesto::ReplaceFileDurably(file, "changed"));
        next.WriteEntry(IAudittrailWriter::kCategorySettings, "Settings changed");
        EXPECT_FALSE(next.SettleChange(true));
        next.EndBatch();
        EXPECT_FALSE(std::filesystem::exists(journal));
        EXPECT_EQ(kesto::ReadFileToString(aside), damaged[i]);
    }
}

// A damaged journal whose row the medium refuses stays where it is, to be
// told at a start that can store the row.
TEST(ChangeUnderWayTest, ADamagedJournalWhoseRowIsRefusedStaysForTheNextStart)
{
    kesto::testing::LogCapture quiet;
    kesto::testing::TempDir dir;
    const std::string trail = (dir.Path() / "audit.db").string();
    const std::string journal = (dir.Path() / "change-in-progress.json").string();
    {
        ReportStore first(trail);
        first.WriteEntry(IAudittrailWriter::kCategorySettings, "Settings changed");
    }
    ASSERT_TRUE(kesto::ReplaceFileDurably(journal, R"({"Started": 1, "Files": [)"));
    {
        ReportStore refused(trail);
        // No file may grow: the row cannot be stored.
        kesto::testing::FullMedium full(1);
        ASSERT_TRUE(full.IsActive());
        EXPECT_FALSE(refused.TakeBackInterruptedChange());
        EXPECT_TRUE(std::filesystem::exists(journal));
    }
    ReportStore next(trail);
    EXPECT_TRUE(next.TakeBackInterruptedChange());
    EXPECT_FALSE(std::filesystem::exists(journal));
    const auto entries = next.GetEntries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().message, "Unreadable change left under way");
}

}  // namespace
}  // namespace korvan::report

namespace korvan::report {
namespace {

using namespace std::chrono_literals;

class SamplingRunTest : public ReportStoreTest {
protected:
    SamplingRunTest()
    {
        status.SetParameters(5s, 10.0F, std::make_shared<gas::CalibrationPoint>("STANDARD", 100.0F), 0s, 1);
        status.Start();
    }
    SamplingSummary Record() const
    {
        return SamplingSummary(status, "SN1", "Lab", {"Olga", "Admin"}, "olga", "UTC", kesto::UserType::kOperator);
    }
    Rows Messages() const { return Sql(path).Query("SELECT message FROM audittrail ORDER BY id"); }

    WritableSamplingStatus status;
    std::string runPath = dir / "sampling-run-in-progress.json";
};

// Cut off mid-run: the next start archives the run once, as interrupted, with
// an entry naming it; the entry and the record go in together.
TEST_F(SamplingRunTest, ARunLeftUnderWayIsArchivedOnceAsInterrupted)
{
    const SamplingSummary run = Record();
    {
        auto store = Open();
        ASSERT_EQ(store->GetRunPath(), runPath);
        ASSERT_TRUE(store->BeginRun(run));
        EXPECT_TRUE(store->WriteEntry(5, "Start Sampling", ParameterType::kText, "STANDARD, 10 L, 5 s"));
        EXPECT_TRUE(store->IsRunRecorded());
    }
    ASSERT_TRUE(std::filesystem::exists(runPath));
    gNow += 60;
    auto store = Open();
    ASSERT_TRUE(store->RecordInterruptedRun());
    EXPECT_FALSE(std::filesystem::exists(runPath));
    EXPECT_EQ(Messages(), (Rows{{"Start Sampling"}, {"Sampling interrupted"}, {"Sampling result"}}));
    // Both name the run's starter, though nobody is logged in at this start.
    EXPECT_EQ(Sql(path).Query("SELECT user_type, user_first, user_last, unique_name FROM audittrail "
                              "WHERE message IN ('Sampling interrupted', 'Sampling result') ORDER BY id"),
              (Rows{{"1", "Olga", "Admin", "olga"}, {"1", "Olga", "Admin", "olga"}}));
    EXPECT_EQ(Sql(path).Query("SELECT p.parameter FROM audittrail a JOIN parameters p ON a.id = p.audittrail_id "
                              "WHERE a.message = 'Sampling interrupted'"),
              (Rows{{"Start time: " + run.GetStartTimeText() + "; STANDARD, 10 L, 5 s"}}));
    std::vector<SamplingSummary> archived;
    ASSERT_TRUE(store->GetSamplings(archived, true, 0, 0));
    ASSERT_EQ(archived.size(), 1U);
    EXPECT_TRUE(archived[0].interrupted);
    EXPECT_EQ(archived[0].result->GetResult(), SamplingResult::ABORTED);
    EXPECT_EQ(archived[0].GetUserText(), "Admin, Olga (olga)");
    EXPECT_EQ(archived[0].startTime, run.startTime);
    EXPECT_GE(archived[0].endTime, run.startTime);

    EXPECT_TRUE(store->RecordInterruptedRun());
    EXPECT_EQ(Messages().size(), 3U);
}

// A run-file write cut short leaves its scratch file beside the run file: the
// next start sweeps it, as it sweeps the watermark's, and nothing else.
TEST_F(SamplingRunTest, TheScratchOfARunFileWriteCutShortIsSweptAtTheNextStart)
{
    const std::string scratch = runPath + ".korvan-write-a1B2c3";
    const std::string other = runPath + ".korvan-write-kept";
    std::ofstream(scratch) << "{";
    std::ofstream(other) << "someone's";
    auto store = Open();
    EXPECT_TRUE(store->RecordInterruptedRun());
    EXPECT_FALSE(std::filesystem::exists(scratch));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_EQ(Messages(), Rows{});
}

// Cut off once the sample was drawn (the plate still to be removed): the run
// is archived as interrupted with how far it got and when, not as a run that
// ended where it began. No progress is kept for a run not under way.
TEST_F(SamplingRunTest, AnInterruptedRunKeepsItsLastKnownProgress)
{
    const SamplingSummary run = Record();
    {
        auto store = Open();
        ASSERT_TRUE(store->BeginRun(run));
        EXPECT_TRUE(store->WriteEntry(5, "Start Sampling", ParameterType::kText, "STANDARD, 10 L, 5 s"));
        SamplingSummary drawn = Record();
        drawn.endTime = run.startTime + 366;
        drawn.volumeDrawn = 10.0F;
        ASSERT_TRUE(store->KeepRunProgress(drawn));
    }
    gNow += 3 * 3600;
    auto store = Open();
    ASSERT_TRUE(store->RecordInterruptedRun());
    std::vector<SamplingSummary> archived;
    ASSERT_TRUE(store->GetSamplings(archived, true, 0, 0));
    ASSERT_EQ(archived.size(), 1U);
    EXPECT_TRUE(archived[0].interrupted);
    EXPECT_EQ(archived[0].result->GetResult(), SamplingResult::ABORTED);
    EXPECT_EQ(archived[0].startTime, run.startTime);
    EXPECT_EQ(archived[0].endTime, run.startTime + 366);
    EXPECT_EQ(archived[0].volumeDrawn, 10.0F);

    EXPECT_TRUE(store->KeepRunProgress(Record()));
    EXPECT_FALSE(std::filesystem::exists(runPath));
}

// Cut off after the record was stored but before the run was closed: the
// record stands alone. An ended run's record keeps its stored form.
TEST_F(SamplingRunTest, ARunWhoseRecordWasStoredBeforeTheCutIsNotArchivedAgain)
{
    {
        auto store = Open();
        ASSERT_TRUE(store->BeginRun(Record()));
        const std::string underWay = ReadBytes(runPath);
        status.Success();
        ASSERT_TRUE(store->AddSampling(Record()));
        EXPECT_FALSE(std::filesystem::exists(runPath));
        std::ofstream(runPath) << underWay;
    }
    auto store = Open();
    ASSERT_TRUE(store->RecordInterruptedRun());
    EXPECT_FALSE(std::filesystem::exists(runPath));
    EXPECT_EQ(Messages(), (Rows{{"Sampling result"}}));
    EXPECT_EQ(Sql(path).Query("SELECT COUNT(*) FROM parameters WHERE parameter LIKE '%interrupted%'"), (Rows{{"0"}}));
}

}  // namespace
}  // namespace korvan::report
