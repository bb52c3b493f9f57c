// The trail's multi-step file changes, each stopped at one of its file calls
// (SQLite's own writes, syncs and removals included) by a child process that
// ends there as a power cut would, and the next start checked. Each stop costs
// a child and the trail opened twice, so a run stops at a sample of the calls,
// another sample each run: see CrashPoints below.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kesto-utils/FileCalls.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/report/TrailWatermark.h"

namespace korvan::report {
namespace {

using Rows = std::vector<std::vector<std::string>>;

kesto::DateTime gNow = 1700000000;
kesto::DateTime TestClock()
{
    return gNow;
}

Rows Query(const std::string& path, const std::string& text)
{
    sqlite3* handle = nullptr;
    Rows rows;
    if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(handle, text.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                rows.emplace_back();
                for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                    const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
                    rows.back().push_back(value != nullptr ? value : "NULL");
                }
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(handle);
    return rows;
}

// ---- SQLite's file calls through the same seam as the program's own ----

sqlite3_vfs* gReal = nullptr;
sqlite3_vfs gShim;
sqlite3_io_methods gMethods;

struct ShimFile {
    sqlite3_file base;
    sqlite3_file* real;
    std::string* name;
};

sqlite3_file* Real(sqlite3_file* file)
{
    return reinterpret_cast<ShimFile*>(file)->real;
}

int Pass(kesto::FileCall call, sqlite3_file* file)
{
    const auto* shim = reinterpret_cast<ShimFile*>(file);
    return kesto::PassFileCall(call, *shim->name);
}

int ShimWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset)
{
    sqlite3_int64 size = 0;
    Real(file)->pMethods->xFileSize(Real(file), &size);
    if (Pass(offset + amount > size ? kesto::FileCall::kAppend : kesto::FileCall::kOverwrite, file) != 0) {
        return SQLITE_FULL;
    }
    return Real(file)->pMethods->xWrite(Real(file), data, amount, offset);
}

int ShimTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    return Pass(kesto::FileCall::kOverwrite, file) != 0 ? SQLITE_IOERR_TRUNCATE
                                                         : Real(file)->pMethods->xTruncate(Real(file), size);
}

int ShimSync(sqlite3_file* file, int flags)
{
    return Pass(kesto::FileCall::kSync, file) != 0 ? SQLITE_IOERR_FSYNC : Real(file)->pMethods->xSync(Real(file), flags);
}

int ShimClose(sqlite3_file* file)
{
    auto* shim = reinterpret_cast<ShimFile*>(file);
    const int result = shim->real->pMethods != nullptr ? shim->real->pMethods->xClose(shim->real) : SQLITE_OK;
    delete shim->name;
    return result;
}

int ShimOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    auto* shim = reinterpret_cast<ShimFile*>(file);
    shim->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(ShimFile));
    shim->base.pMethods = nullptr;
    struct stat info {};
    if (name != nullptr && (flags & SQLITE_OPEN_CREATE) != 0 && stat(name, &info) != 0 &&
        kesto::PassFileCall(kesto::FileCall::kCreate, name) != 0) {
        return SQLITE_CANTOPEN;
    }
    const int result = gReal->xOpen(gReal, name, shim->real, flags, outFlags);
    if (result == SQLITE_OK || shim->real->pMethods != nullptr) {
        shim->name = new std::string(name != nullptr ? name : "");
        shim->base.pMethods = &gMethods;
    }
    return result;
}

int ShimDelete(sqlite3_vfs*, const char* name, int syncDirectory)
{
    if (kesto::PassFileCall(kesto::FileCall::kRemove, name) != 0) {
        return SQLITE_IOERR_DELETE;
    }
    return gReal->xDelete(gReal, name, syncDirectory);
}

// Every SQLite connection opened after this passes its file calls to the hook.
void RouteSqliteThroughTheSeam()
{
    gReal = sqlite3_vfs_find(nullptr);
    gShim = *gReal;
    gShim.zName = "file-call-seam";
    gShim.szOsFile = static_cast<int>(sizeof(ShimFile)) + gReal->szOsFile;
    gShim.xOpen = &ShimOpen;
    gShim.xDelete = &ShimDelete;
    gShim.pNext = nullptr;
    gMethods = sqlite3_io_methods{
        3,
        &ShimClose,
        [](sqlite3_file* f, void* d, int n, sqlite3_int64 o) { return Real(f)->pMethods->xRead(Real(f), d, n, o); },
        &ShimWrite,
        &ShimTruncate,
        &ShimSync,
        [](sqlite3_file* f, sqlite3_int64* s) { return Real(f)->pMethods->xFileSize(Real(f), s); },
        [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); },
        [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); },
        [](sqlite3_file* f, int* r) { return Real(f)->pMethods->xCheckReservedLock(Real(f), r); },
        [](sqlite3_file* f, int o, void* a) { return Real(f)->pMethods->xFileControl(Real(f), o, a); },
        [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); },
        [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); },
        [](sqlite3_file* f, int p, int s, int e, void volatile** m) {
            return Real(f)->pMethods->xShmMap(Real(f), p, s, e, m);
        },
        [](sqlite3_file* f, int o, int n, int l) { return Real(f)->pMethods->xShmLock(Real(f), o, n, l); },
        [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); },
        [](sqlite3_file* f, int d) { return Real(f)->pMethods->xShmUnmap(Real(f), d); },
        [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return Real(f)->pMethods->xFetch(Real(f), o, n, p); },
        [](sqlite3_file* f, sqlite3_int64 o, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), o, p); },
    };
    sqlite3_vfs_register(&gShim, 1);
}

// ---- Stopping at the Nth call ----

constexpr int kStopped = 77;
int gStopAt = 0;
int gCalls = 0;

int StopAtTheNthCall(kesto::FileCall, const char*)
{
    if (++gCalls == gStopAt) {
        _exit(kStopped);
    }
    return 0;
}

struct ChildRun {
    bool stopped = false;  // ended at the stopAt-th file call
    int calls = 0;         // the work's file calls, when it ran to its end
};

// Runs work in a child that ends at its stopAt-th file call.
ChildRun RunStoppedAt(int stopAt, const std::function<void()>& prepare, const std::function<void()>& work)
{
    int pipes[2];
    if (pipe(pipes) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipes[0]);
        RouteSqliteThroughTheSeam();
        prepare();
        gCalls = 0;
        gStopAt = stopAt;
        kesto::SetFileCallHook(&StopAtTheNthCall);
        work();
        const int calls = gCalls;
        _exit(write(pipes[1], &calls, sizeof calls) == sizeof calls ? 0 : 3);
    }
    close(pipes[1]);
    ChildRun run;
    int calls = 0;
    const bool told = read(pipes[0], &calls, sizeof calls) == sizeof calls;
    close(pipes[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "the child ended on signal " << WTERMSIG(status);
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kStopped) << "status " << WEXITSTATUS(status);
    run.stopped = WIFEXITED(status) && WEXITSTATUS(status) == kStopped;
    run.calls = told ? calls : 0;
    return run;
}

// The file calls a walk stops at, out of a change of `calls` calls: the first
// and the last, and a sample of the others drawn with a seed of its own each
// run, so that runs together cover them all. The seed is printed, and a
// failure names it: KORVAN_TRAIL_CRASH_SEED=<seed> draws the same sample again,
// KORVAN_TRAIL_CRASH_POINTS=all stops at every call (scripts/trail-crash-points.sh).
class CrashPoints {
public:
    static constexpr int kSampled = 10;

    explicit CrashPoints(int calls)
    {
        const char* all = std::getenv("KORVAN_TRAIL_CRASH_POINTS");
        const char* seed = std::getenv("KORVAN_TRAIL_CRASH_SEED");
        if (all != nullptr && std::string(all) == "all") {
            for (int call = 1; call <= calls; ++call) {
                points_.push_back(call);
            }
            told_ = "every one of " + std::to_string(calls) + " file calls";
            return;
        }
        const unsigned long drawn = seed != nullptr ? std::strtoul(seed, nullptr, 10) : std::random_device()();
        std::mt19937 random(static_cast<std::mt19937::result_type>(drawn));
        std::set<int> chosen{1, calls};
        while (static_cast<int>(chosen.size()) < std::min(calls, kSampled)) {
            chosen.insert(1 + static_cast<int>(random() % static_cast<unsigned>(calls)));
        }
        points_.assign(chosen.begin(), chosen.end());
        told_ = std::to_string(points_.size()) + " of " + std::to_string(calls) +
                " file calls, KORVAN_TRAIL_CRASH_SEED=" + std::to_string(drawn);
    }

    const std::vector<int>& Points() const { return points_; }
    // Which calls were walked and how to walk them again.
    const std::string& Told() const { return told_; }

private:
    std::vector<int> points_;
    std::string told_;
};

constexpr int kMaxCalls = 400;

// The change run to its end counts its file calls; the walk then stops at each
// chosen one. Each case is set up alone (set up, its change, then the checks
// of the next start); walk returns whether the child was stopped, and the
// change's call count when it ran to its end.
void WalkCrashPoints(const std::function<ChildRun(int stopAt)>& walk, const std::string& what)
{
    const ChildRun whole = walk(INT_MAX);
    ASSERT_FALSE(whole.stopped);
    ASSERT_GT(whole.calls, 1) << "the change made no file calls";
    ASSERT_LT(whole.calls, kMaxCalls);
    const CrashPoints points(whole.calls);
    std::printf("%s: stopped at %s\n", what.c_str(), points.Told().c_str());
    SCOPED_TRACE(what + ": stopped at " + points.Told());
    for (const int stopAt : points.Points()) {
        SCOPED_TRACE("stopped at file call " + std::to_string(stopAt));
        EXPECT_TRUE(walk(stopAt).stopped) << "the change ran to its end before that call";
        if (::testing::Test::HasFailure()) {
            return;  // one failing call is enough to rerun; the rest would repeat it
        }
    }
}

// Deleting the trail and recording that it was deleted commit together: a
// crash at any file call leaves the trail as it was or emptied with that
// entry, and the next start sees no damage either way.
TEST(TrailCrashPointTest, ADeletionStoppedAtAnyFileCallLeavesTheTrailWholeOrEmptiedWithItsEntry)
{
    const Rows kept{{"one"}, {"two"}, {"three"}};
    const Rows emptied{{"Audit trail deleted"}};
    int keptCount = 0;
    int emptiedCount = 0;
    WalkCrashPoints(
        [&](int stopAt) {
            kesto::testing::TempDir dir;
            const std::string file = dir / "korvan-report.sqlite";
            {
                ReportStore store(file, &TestClock);
                for (const char* message : {"one", "two", "three"}) {
                    store.Write(5, message);
                }
            }
            std::unique_ptr<ReportStore> child;
            const ChildRun run = RunStoppedAt(
                stopAt, [&] { child = std::make_unique<ReportStore>(file, &TestClock); },
                [&] { child->ReplaceAllEntries(5, "Audit trail deleted"); });
            ReportStore next(file, &TestClock);
            EXPECT_TRUE(next.OpenTrail());
            EXPECT_EQ(next.GetMovedAsidePath(), "") << "the next start took the trail for a damaged one";
            const Rows rows = Query(file, "SELECT message FROM audittrail ORDER BY id");
            EXPECT_TRUE(rows == kept || rows == emptied) << rows.size() << " rows";
            (rows == kept ? keptCount : emptiedCount) += 1;
            if (!run.stopped) {
                EXPECT_EQ(rows, emptied);
            }
            return run;
        },
        "deletion");
    // Stopped at the first call the trail is kept; run to its end it is emptied.
    EXPECT_GT(keptCount, 0);
    EXPECT_GT(emptiedCount, 0);
    std::printf("deletion: %d crashes kept the trail, %d left it emptied with its entry\n", keptCount,
                emptiedCount - 1);
}

// A start stopped at any file call while it takes back a change cut off
// before its rows (some files put back, the row of it or not): the start
// after it finishes the taking back. Every file stands as before the change,
// no journal is left, and at most one row says it was taken back.
TEST(TrailCrashPointTest, ATakingBackStoppedAtAnyFileCallIsFinishedByTheNextStart)
{
    WalkCrashPoints(
        [&](int stopAt) {
            kesto::testing::TempDir dir;
            const std::string trail = dir / "korvan-report.sqlite";
            const std::vector<std::string> files{dir / "instrument-settings.json", dir / "local-user-list.json"};
            {
                ReportStore store(trail, &TestClock);
                store.Write(5, "one");
                for (const std::string& file : files) {
                    EXPECT_TRUE(kesto::ReplaceFileDurably(file + ".-1", "twin before"));
                    EXPECT_TRUE(kesto::ReplaceFileDurably(file, "before"));
                }
                store.BeginBatch();
                for (const std::string& file : files) {
                    EXPECT_TRUE(store.BeforeReplacing(file));
                    EXPECT_TRUE(kesto::ReplaceFileDurably(file + ".-1", "twin after"));
                    EXPECT_TRUE(kesto::ReplaceFileDurably(file, "after"));
                }
                // The program stops here, before the change's rows.
            }
            std::unique_ptr<ReportStore> child;
            const ChildRun run =
                RunStoppedAt(stopAt, [&] { child = std::make_unique<ReportStore>(trail, &TestClock); },
                             [&] { child->TakeBackInterruptedChange(); });
            ReportStore next(trail, &TestClock);
            EXPECT_TRUE(next.TakeBackInterruptedChange());
            for (const std::string& file : files) {
                EXPECT_EQ(kesto::ReadFileToString(file + ".-1"), "twin before") << file;
                EXPECT_EQ(kesto::ReadFileToString(file), "before") << file;
            }
            EXPECT_FALSE(std::filesystem::exists(dir / "change-in-progress.json"));
            const Rows rows = Query(trail, "SELECT message FROM audittrail WHERE message = 'Change taken back'");
            EXPECT_LE(rows.size(), 1U);
            if (!run.stopped) {
                EXPECT_EQ(rows.size(), 1U);
            }
            return run;
        },
        "taking back");
}

// A start that sets a trail of another version aside, stopped at any of its
// file calls: the start after it leaves exactly one reset entry, and the file
// that entry names holds the earlier rows.
TEST(TrailCrashPointTest, AResetStoppedAtAnyFileCallEndsWithOneEntryNamingTheFileWithTheEarlierRows)
{
    const std::string resetMessage = "35854";
    WalkCrashPoints(
        [&](int stopAt) {
            kesto::testing::TempDir dir;
            const std::string file = dir / "korvan-report.sqlite";
            {
                // A trail of an older version, with a watermark of this software's.
                ReportStore(file, &TestClock).Write(5, "written before");
                sqlite3* handle = nullptr;
                sqlite3_open(file.c_str(), &handle);
                sqlite3_exec(handle, "UPDATE db_version SET version = 1", nullptr, nullptr, nullptr);
                sqlite3_close(handle);
            }
            // ".old" is taken already: the reset takes a time-stamped name.
            dir.WriteFile("korvan-report.sqlite.old", "someone else's");
            const ChildRun run = RunStoppedAt(stopAt, [] {}, [&] { ReportStore store(file, &TestClock); });
            gNow += 1;
            {
                ReportStore next(file, &TestClock);
                EXPECT_TRUE(next.OpenTrail());
                next.Write(5, "after");
            }
            const Rows rows = Query(file, "SELECT a.message, p.parameter FROM audittrail a LEFT JOIN parameters p "
                                          "ON p.audittrail_id = a.id ORDER BY a.id");
            EXPECT_EQ(rows.size(), 2U);
            if (rows.size() != 2U) {
                return run;
            }
            EXPECT_EQ(rows[1][0], "after");
            EXPECT_EQ(rows[0][0], resetMessage);
            const std::string prefix = "Earlier audit trail kept as ";
            EXPECT_EQ(rows[0][1].rfind(prefix, 0), 0U) << rows[0][1];
            if (rows[0][1].rfind(prefix, 0) == 0U) {
                const std::string keptAs = dir / rows[0][1].substr(prefix.size());
                EXPECT_EQ(Query(keptAs, "SELECT message FROM audittrail"), (Rows{{"written before"}})) << keptAs;
            }
            EXPECT_EQ(dir.ReadFile("korvan-report.sqlite.old"), "someone else's");
            return run;
        },
        "reset");
}

// ---- A medium without a free block ----

int FullMedium(kesto::FileCall call, const char*)
{
    return call == kesto::FileCall::kCreate || call == kesto::FileCall::kAppend ? ENOSPC : 0;
}

// In a child on the full medium: two entries, 50 s apart, that the medium
// refuses; the child ends (status 3) should it take either.
void RefuseTwoEntries(ReportStore& store)
{
    gNow += 10;
    const bool first = store.WriteEntry(5, "refused one");
    gNow += 50;
    const bool second = store.WriteEntry(5, "refused two");
    if (first || second) {
        _exit(3);
    }
}

// The trail after RefuseTwoEntries between "before" and "after".
const Rows kToldBetween{{"before", "NULL"},
                        {"Audit trail entries were lost because writing them failed",
                         "2 entries between 2023-11-14T22:13:30Z and 2023-11-14T22:14:20Z"},
                        {"after", "NULL"}};
constexpr const char* kRowsAndParameters =
    "SELECT a.message, p.parameter FROM audittrail a LEFT JOIN parameters p ON p.audittrail_id = a.id ORDER BY a.id";

// Entries refused by a full medium are counted where the medium still takes
// them, so the first start that can write tells of them, whether the run
// ended orderly or was killed.
TEST(TrailFullMediumTest, RefusedEntriesAreToldAfterAnOrderlyEndOrAKillWhileStillFull)
{
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "ended orderly");
        gNow = 1700000000;
        kesto::testing::TempDir dir;
        const std::string file = dir / "korvan-report.sqlite";
        ReportStore(file, &TestClock).Write(5, "before");
        const pid_t child = fork();
        if (child == 0) {
            RouteSqliteThroughTheSeam();
            auto store = std::make_unique<ReportStore>(file, &TestClock);
            kesto::SetFileCallHook(&FullMedium);
            RefuseTwoEntries(*store);
            if (!killed) {
                store.reset();
            }
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the medium took an entry";
        gNow += 5;
        {
            ReportStore store(file, &TestClock);
            store.Write(5, "after");
        }
        EXPECT_EQ(Query(file, kRowsAndParameters), kToldBetween);
    }
}


// A start on a medium that is full already: the watermark is found in its
// current form, in the earlier form (one JSON document, from before an
// upgrade) or not at all. The trail itself opens (its log was left by a cut
// power); the entries it refuses are told once room is made, while running or
// at the next start after an orderly end or a kill. Without any watermark
// there is nothing on the medium to keep the count in: only the run itself
// tells it, once room is made (at its orderly end at the latest).
TEST(TrailFullMediumTest, RefusedEntriesOfAStartOnAFullMediumAreToldWhateverFormTheWatermarkHad)
{
    enum class Mark { kCurrent, kEarlierForm, kMissing };
    // Room made while running, then an entry or at once an orderly end; room
    // made only before the next start.
    enum class End { kRoomWhileRunning, kRoomThenOrderly, kOrderly, kKilled };
    for (const Mark mark : {Mark::kCurrent, Mark::kEarlierForm, Mark::kMissing}) {
        for (const End end : {End::kRoomWhileRunning, End::kRoomThenOrderly, End::kOrderly, End::kKilled}) {
            if (mark == Mark::kMissing && (end == End::kOrderly || end == End::kKilled)) {
                continue;
            }
            SCOPED_TRACE("watermark " + std::to_string(static_cast<int>(mark)) + ", end " +
                         std::to_string(static_cast<int>(end)));
            gNow = 1700000000;
            kesto::testing::TempDir dir;
            const std::string file = dir / "korvan-report.sqlite";
            const std::string watermark = ReportStore::WatermarkPathFor(file);
            // The earlier run is cut off: its log and shared memory stay.
            if (const pid_t earlier = fork(); earlier == 0) {
                // Never closed: the process ends as a power cut would end it.
                (new ReportStore(file, &TestClock))->Write(5, "before");
                _exit(0);
            } else {
                waitpid(earlier, nullptr, 0);
            }
            ASSERT_TRUE(std::filesystem::exists(file + "-wal"));
            if (mark == Mark::kEarlierForm) {
                std::ofstream(watermark, std::ios::trunc)
                    << "{\n\t\"FirstLost\" : 0,\n\t\"LastId\" : 1,\n\t\"LastLost\" : 0,\n\t\"LastTime\" : 1700000000,"
                       "\n\t\"LostEntries\" : 0\n}\n";
            } else if (mark == Mark::kMissing) {
                std::filesystem::remove(watermark);
            }
            const pid_t child = fork();
            if (child == 0) {
                RouteSqliteThroughTheSeam();
                kesto::SetFileCallHook(&FullMedium);
                auto store = std::make_unique<ReportStore>(file, &TestClock);
                if (!store->OpenTrail()) {
                    _exit(4);
                }
                RefuseTwoEntries(*store);
                if (end == End::kRoomWhileRunning || end == End::kRoomThenOrderly) {
                    kesto::SetFileCallHook(nullptr);
                }
                if (end == End::kRoomWhileRunning) {
                    gNow += 5;
                    store->Write(5, "after");
                }
                if (end != End::kKilled) {
                    store.reset();
                }
                _exit(0);
            }
            int status = 0;
            waitpid(child, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "status " << status << " (3: the medium took an entry, 4: the trail did not open)";
            if (end != End::kRoomWhileRunning) {
                gNow += 5;
                ReportStore(file, &TestClock).Write(5, "after");
            }
            EXPECT_EQ(Query(file, kRowsAndParameters), kToldBetween);
            // Once the medium takes it, the watermark is of the current form again.
            EXPECT_EQ(std::filesystem::file_size(watermark), TrailWatermark::kFileSize);
        }
    }
}

}  // namespace
}  // namespace korvan::report
