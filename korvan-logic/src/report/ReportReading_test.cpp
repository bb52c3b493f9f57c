/*
 * Checks reading an audit trail back through a real SQLite file: display texts, filters, paging,
 * kept statements, large ids and archived sampling runs. A test writes entries through the store,
 * or changes rows with SQL on the store's own connection, then compares what the read methods
 * return with ids and counts worked out by hand. Ids count up from 1 in writing order, so an
 * expected list of ids also states which rows were written when. The time of an entry comes from a
 * clock variable that all tests share and move by hand.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "head_generated.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/sampling/SamplingSummary.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan::report {
namespace {

// Keeps its value from one test to the next within a process. Tests that depend on exact times
// either assign it or, like the filter test, count on from 1000.
kesto::DateTime gNow = 1000;
kesto::DateTime TestClock()
{
    return gNow;
}

// Members are destroyed in reverse order, so the store closes its database while the directory
// object it lies in still exists. No user sources are set, so entries are written with user type 0
// and the first name "None".
class ReportReadingTest : public ::testing::Test {
protected:
    // Changes the file behind the store's back, as an older program would have written it.
    void Raw(const std::string& text)
    {
        // A failed assertion here leaves only this helper, not the test that called it; the test
        // still fails, but its next lines run.
        ASSERT_EQ(sqlite3_exec(store->GetClient()->GetHandle(), text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }

    kesto::testing::TempDir dir;
    std::unique_ptr<ReportStore> store = std::make_unique<ReportStore>(dir / "korvan-report.sqlite", &TestClock);
};

// All cases are written first and read back in one go, oldest first, so entry i belongs to case i.
TEST_F(ReportReadingTest, StoredValuesReadBackAsDisplayTexts)
{
    kesto::testing::LogCapture log;
    struct Case {
        std::function<void()> write;
        std::string message;
        std::string parameter;
    };
    // A setting change is stored as this template, then the old and the new value, each behind a
    // '^'. Values containing '^' or a backslash must survive that, and a new value that itself
    // reads ${new_value} must come back as plain text, not be replaced again.
    const std::string settingsTemplate = "Old value: ${old_value}; New value: ${new_value}";
    // Codes appear with a W or E prefix and their number without a sign, so -82046 reads as
    // W-82046. The message 99999999999 is all digits but exceeds the 32-bit maximum of 2147483647,
    // and has to stay the text it is.
    const std::vector<Case> cases{
        {[&] { store->WriteCode(static_cast<kesto::ErrorCode>(35854)); },
         "[W-35854] Reset audit trail because version of existing database was too old", ""},
        {[&] { store->WriteCode(static_cast<kesto::ErrorCode>(-82046)); }, "[W-82046] Head returned a Warning", ""},
        {[&] { store->WriteCode(static_cast<kesto::ErrorCode>(-93755)); },
         "[E-93755] Failed to synchronize the files to disk", ""},
        {[&] { store->WriteCode(kesto::kNoError); }, "0", ""},
        {[&] { store->Write(1, "Battery low"); }, "Battery low", ""},
        {[&] { store->Write(1, "99999999999"); }, "99999999999", ""},
        {[&] { store->WriteSettingChange("Label changed", settingsTemplate, "a^b\\c", "${new_value}\\"); },
         "Label changed", "Old value: a^b\\c; New value: ${new_value}\\"},
        // Written before values were escaped: a plain backslash stays.
        {[&] { store->WriteWithParameter(3, "Path changed", settingsTemplate + "^C:\\old^C:\\new"); },
         "Path changed", "Old value: C:\\old; New value: C:\\new"},
        {[&] { store->WriteWithParameter(3, "Plain settings text", "no separators"); }, "Plain settings text",
         "no separators"},
        {[&] {
             // The entry keeps its text type while its parameter row goes. The left outer join
             // still returns the entry, with an empty parameter; an inner join would drop it and
             // shift every later comparison.
             store->WriteEntry(5, "Missing parameter row", ParameterType::kText, "gone");
             Raw("DELETE FROM parameters WHERE parameter = 'gone'");
         },
         "Missing parameter row", ""},
        {[&] {
             store->WriteEntry(5, "Odd type", ParameterType::kText, "x");
             // Only the type is changed; the parameter "x" is still stored, yet the reader must
             // show the notice instead of a value it cannot interpret.
             Raw("UPDATE audittrail SET param_type = 88 WHERE message = 'Odd type'");
         },
         "Odd type", "obsolete or unknown parameter type discovered!!!"},
    };
    for (const auto& c : cases) {
        c.write();
    }
    std::vector<IReportStore::Entry> entries;
    ASSERT_TRUE(store->GetEntries(entries, true, 0, 0));
    // Fatal on purpose: the loop below indexes entries by the position of the case.
    ASSERT_EQ(entries.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(entries[i].message, cases[i].message);
        EXPECT_EQ(entries[i].parameter, cases[i].parameter);
    }
    // A settings text without separators is passed on unchanged, and the log tells of it.
    EXPECT_TRUE(log.Contains("Illegal Settings Changed Paramter String detected: no separators"));
}

TEST_F(ReportReadingTest, FiltersCountTheRowsTheyName)
{
    // The author columns are patched afterwards, in the row with the highest id, which is the one
    // just written. The name goes into the SQL as it is, so it must not contain a quote.
    const auto write = [this](int category, int userType, const std::string& first) {
        gNow += 10;
        ASSERT_TRUE(store->WriteEntry(category, "m"));
        Raw("UPDATE audittrail SET user_type = " + std::to_string(userType) + ", user_first = '" + first +
            "' WHERE id = (SELECT MAX(id) FROM audittrail)");
    };
    write(1, 0, "None");   // t=1010
    write(6, 1, "Olga");   // t=1020
    write(6, 5, "None");   // t=1030
    write(3, 2, "Uma");    // t=1040
    write(4, 1, "Olga");   // t=1050
    // Entry 6 does not move the clock, so it shares t=1050 with entry 5 and stays outside the time
    // range tested below.
    ASSERT_TRUE(store->WriteEntry(6, "Sampling result", ParameterType::kSampling, "{}"));

    struct Case {
        std::function<void(IReportStore::Filter&)> set;
        std::size_t count;
    };
    // Bit n of a mask selects value n: 0x40 is category 6, held by entries 2, 3 and 6. A category
    // mask of 0 means no restriction. Both ends of the time range count, so 1020 to 1040 gives
    // three rows. The name with a quote must be compared as a value, matching nothing.
    const std::vector<Case> cases{
        {[](auto&) {}, 6},
        {[](auto& f) { f.categories = 0; }, 6},
        {[](auto& f) { f.categories = 0x40; }, 3},
        {[](auto& f) { f.userTypes = 0x3F; }, 6},
        {[](auto& f) { f.userTypes = 0x1F; }, 5},  // type 5 only when its bit is set
        {[](auto& f) { f.userTypes = 0x20; }, 1},
        {[](auto& f) { f.userTypes = 0x02; }, 2},
        {[](auto& f) { f.firstName = "Olga"; }, 2},
        {[](auto& f) { f.firstName = "Olga'; --"; }, 0},
        {[](auto& f) { f.parameterType = 'M'; }, 1},
        {[](auto& f) { f.from = 1020; f.to = 1040; }, 3},
        {[](auto& f) { f.categories = 0x40; f.parameterType = 'M'; }, 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        IReportStore::Filter filter;
        cases[i].set(filter);
        // The count and the list must agree for the same filter, since a caller pages by the
        // count.
        EXPECT_EQ(store->GetEntryCount(filter), cases[i].count) << "case " << i;
        std::vector<IReportStore::Entry> page;
        EXPECT_TRUE(store->GetEntries(filter, page, false, 0, 3));
        EXPECT_EQ(page.size(), cases[i].count) << "a limit of 0 reads all, whatever the offset";
    }
    std::vector<IReportStore::Entry> page;
    // Newest first the ids are 6 to 1; stepping over one and taking two gives 5 and 4.
    ASSERT_TRUE(store->GetEntries(page, false, 2, 1));
    ASSERT_EQ(page.size(), 2U);
    EXPECT_EQ(page[0].id, 5);
    EXPECT_EQ(page[1].id, 4);

    // Newest first by row id, as a list shown newest first pages: each page
    // starts below the last row shown, and the filter holds on every page.
    IReportStore::Filter runs;
    runs.categories = 0x40;
    std::vector<std::int64_t> walked;
    // The bound itself is excluded, so the largest value lets the first page begin at the newest
    // row. With pages of two the walk reads 6 and 3, then 2 below id 3, then nothing below id 2.
    std::int64_t before = std::numeric_limits<std::int64_t>::max();
    // The cap ends the test even if the bound should stop moving down.
    for (int pages = 0; pages < 10; ++pages) {
        ASSERT_TRUE(store->GetEntriesBefore(runs, before, page, 2));
        if (page.empty()) {
            break;
        }
        for (const auto& entry : page) {
            walked.push_back(entry.id);
        }
        before = page.back().id;
    }
    EXPECT_EQ(walked, (std::vector<std::int64_t>{6, 3, 2}));
}

// Reads keep their statements prepared from one call to the next: each read
// binds its own values, and afterwards no statement runs and the connection
// is free for another thread, also after a visitor threw or read again itself.
TEST_F(ReportReadingTest, KeptStatementsReadTheirOwnValuesAndHoldNothingAfterwards)
{
    // Entry i is written at 1000 + 10 * i, so the range 1030 to 1050 below means ids 3 to 5.
    for (int i = 1; i <= 12; ++i) {
        gNow = 1000 + 10 * i;
        ASSERT_TRUE(store->WriteEntry(5, "m" + std::to_string(i)));
    }
    sqlite3* handle = store->GetClient()->GetHandle();
    // True when no statement on the connection is in the middle of a read and another thread can
    // get through a read of its own. The second half needs a real thread: the store's mutex is
    // recursive, so this thread could enter again even while still holding it.
    const auto idle = [this, handle] {
        for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s != nullptr; s = sqlite3_next_stmt(handle, s)) {
            if (sqlite3_stmt_busy(s) != 0) {
                return false;
            }
        }
        // Another thread reads the store: it would wait for good on a read
        // still holding it.
        auto read = std::make_shared<std::atomic<bool>>(false);
        // Detached, because joining a thread that waits for good would hang the test. The flag is
        // shared, so it outlives this call if the thread finishes late.
        std::thread([this, read] {
            store->GetTotalEntryCount();
            *read = true;
        }).detach();
        // Gives the other thread at least 30 seconds before the store counts as held; normally the
        // first few rounds suffice.
        for (int wait = 0; wait < 30000 && !*read; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return read->load();
    };
    const auto ids = [this](const IReportStore::Filter& filter, std::size_t limit, std::size_t offset) {
        std::vector<std::int64_t> read;
        EXPECT_TRUE(store->VisitEntries(filter, false, limit, offset,
                                        [&read](const IReportStore::Entry& entry) { read.push_back(entry.id); }));
        return read;
    };
    struct Case {
        kesto::DateTime from;
        kesto::DateTime to;
        std::size_t limit;
        std::size_t offset;
        std::vector<std::int64_t> expected;
    };
    const auto all = std::numeric_limits<kesto::DateTime>::min();
    const auto ever = std::numeric_limits<kesto::DateTime>::max();
    // Limits, offsets and times change from case to case, so a value left bound from the call
    // before would show up as wrong ids. For 1100 to 1120 the matches are 12, 11 and 10; offset 1
    // with limit 2 leaves 11 and 10.
    const std::vector<Case> cases{
        {all, ever, 3, 0, {12, 11, 10}}, {all, ever, 3, 3, {9, 8, 7}},     {all, ever, 2, 10, {2, 1}},
        {all, ever, 3, 12, {}},          {1030, 1050, 5, 0, {5, 4, 3}},    {1100, 1120, 5, 0, {12, 11, 10}},
        {1100, 1120, 2, 1, {11, 10}},    {all, ever, 1, 0, {12}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        IReportStore::Filter filter;
        filter.from = cases[i].from;
        filter.to = cases[i].to;
        EXPECT_EQ(ids(filter, cases[i].limit, cases[i].offset), cases[i].expected) << "case " << i;
        EXPECT_TRUE(idle()) << "case " << i;
    }

    const IReportStore::Filter everything;
    // The visitor's exception must reach the caller, and the statement it interrupted must still
    // be released on the way out.
    EXPECT_THROW(store->VisitEntries(everything, false, 3, 0,
                                     [](const IReportStore::Entry&) { throw std::runtime_error("visitor gave up"); }),
                 std::runtime_error);
    EXPECT_TRUE(idle());
    std::vector<std::vector<std::int64_t>> inner;
    // The outer read visits 12 and 11, and for each an inner read with the same filter runs to its
    // end. Two equal inner results show that the inner read neither ended nor moved the outer one.
    EXPECT_TRUE(store->VisitEntries(everything, false, 2, 0, [&](const IReportStore::Entry&) {
        inner.push_back(ids(everything, 2, 1));
    }));
    EXPECT_EQ(inner, (std::vector<std::vector<std::int64_t>>{{11, 10}, {11, 10}}));
    EXPECT_TRUE(idle());

    // More distinct statements than are kept, twice round.
    const std::vector<std::uint64_t> masks{0x20, 0x21, 0x22, 0x24, 0x28, 0x30, 0x60, 0xA0, 0x23, 0x25};
    for (int round = 0; round < 2; ++round) {
        for (const auto mask : masks) {
            IReportStore::Filter filter;
            filter.categories = mask;
            // Each mask contains bit 5, the category of all twelve entries, so the answer is the
            // same every time: stepping over 12, 11, 10 and 9 leaves 8. The second round asks
            // again for statements that others may have displaced.
            EXPECT_EQ(ids(filter, 1, 4), (std::vector<std::int64_t>{8})) << mask;
        }
    }
    EXPECT_TRUE(idle());

    // The connection really closes with the store: the last connection of a
    // WAL database removes its log when it closes.
    const std::string path = dir / "korvan-report.sqlite";
    // Shows that the log exists while the store is open; otherwise its absence afterwards would
    // prove nothing.
    ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
    // The checkpoint at closing only empties the log; the file goes when the connection ends. That
    // needs the kept statements finalized first, since an unfinalized one keeps a SQLite
    // connection from closing.
    store.reset();
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

// A page further down is read from where an earlier page of the same filter
// began or ended: whatever was read before, and however the trail changed
// meanwhile (through the store, another connection, or a deletion), a page is
// the rows at its offset as a whole read gives them.
TEST_F(ReportReadingTest, LatePagesAreTheRowsAtTheirOffsetWhateverWasReadBefore)
{
    for (int i = 1; i <= 30; ++i) {
        gNow = 1000 + i;
        // Every third entry is category 6, so the runs filter matches ten of the thirty, ids 3, 6
        // and so on to 30.
        ASSERT_TRUE(store->WriteEntry(i % 3 == 0 ? 6 : 5, "m" + std::to_string(i)));
    }
    IReportStore::Filter everything;
    IReportStore::Filter runs;
    runs.categories = 0x40;
    const auto page = [this](const IReportStore::Filter& filter, std::size_t limit, std::size_t offset) {
        std::vector<std::int64_t> read;
        EXPECT_TRUE(store->VisitEntries(filter, false, limit, offset,
                                        [&read](const IReportStore::Entry& entry) { read.push_back(entry.id); }));
        return read;
    };
    // The same page cut from a whole read, which steps over nothing.
    const auto expected = [this](const IReportStore::Filter& filter, std::size_t limit, std::size_t offset) {
        std::vector<IReportStore::Entry> all;
        EXPECT_TRUE(store->GetEntries(filter, all, false, 0, 0));
        std::vector<std::int64_t> ids;
        // An offset past the end yields an empty page, and a page at the end may be shorter than
        // its limit.
        for (std::size_t i = offset; i < all.size() && i < offset + limit; ++i) {
            ids.push_back(all[i].id);
        }
        return ids;
    };
    // Changes the trail without passing through the store, so nothing the store remembers is told
    // of it.
    const auto otherConnection = [this](const std::string& text) {
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "korvan-report.sqlite").c_str(), &other), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
    };
    struct Step {
        std::function<void()> change;
        std::size_t limit;
        std::size_t offset;
    };
    // The order matters: each step meets the marks left by those before it. Deleting 5, 6 and 29
    // moves the row at offset 10 from id 22 to id 21, so a page read from an old mark would be off
    // by one.
    const std::vector<Step> steps{
        {nullptr, 5, 10},  // nothing known yet
        {nullptr, 5, 10},  // from the page's own start
        {nullptr, 5, 15},  // the next page, from the end of the last
        {nullptr, 4, 12},  // inside a page read before
        {nullptr, 5, 7},   // above every mark
        {nullptr, 5, 27},  // the end of the trail inside the page
        {nullptr, 5, 40},  // beyond the end
        {[this] { ASSERT_TRUE(store->WriteEntry(6, "newer")); }, 5, 10},
        {nullptr, 5, 15},
        {[&] { otherConnection("INSERT INTO audittrail VALUES (NULL, 2000, 6, 2, 'O', 'C', 'oc', 'other', 32)"); },
         5, 10},
        {nullptr, 5, 15},
        {[&] { otherConnection("DELETE FROM audittrail WHERE id IN (5, 6, 29)"); }, 5, 10},
        {[this] { ASSERT_TRUE(store->DeleteAllEntries()); }, 5, 1},
        {[this] {
             // Numbering starts over after the deletion, so these rows reuse ids of the old trail,
             // and a mark kept from it would point to the wrong place.
             for (int i = 0; i < 12; ++i) {
                 ASSERT_TRUE(store->WriteEntry(6, "again"));
             }
         },
         5, 5},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].change) {
            steps[i].change();
        }
        // Reading both filters in turn also shows that a mark left by one is not used for the
        // other.
        for (const auto* filter : {&everything, &runs}) {
            EXPECT_EQ(page(*filter, steps[i].limit, steps[i].offset),
                      expected(*filter, steps[i].limit, steps[i].offset))
                << "step " << i << (filter == &runs ? ", runs" : ", everything");
        }
    }
}

// Paging on far down the trail costs what the first page costs: the next page
// and the same page again are read from where the last one began or ended,
// not by stepping over every row above them. Counted in SQLite's steps.
TEST_F(ReportReadingTest, PagingOnFarDownDoesNotStepOverTheRowsAbove)
{
    // One statement adds all 3000 rows, which avoids a durable commit for each entry.
    Raw("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3000) "
        "INSERT INTO audittrail SELECT NULL, 1000 + x, 5, 2, 'a', 'b', 'c', 'm', 32 FROM n");
    sqlite3* handle = store->GetClient()->GetHandle();
    long steps = 0;
    // With an interval of 1 the handler is called for about every instruction of SQLite's virtual
    // machine, which measures work without depending on the machine's speed. Returning 0 lets the
    // query go on; anything else would interrupt it.
    sqlite3_progress_handler(
        handle, 1,
        [](void* counted) {
            ++*static_cast<long*>(counted);
            return 0;
        },
        &steps);
    const auto cost = [&](std::size_t offset) {
        steps = 0;
        std::size_t rows = 0;
        EXPECT_TRUE(store->VisitEntries(IReportStore::Filter{}, false, 5, offset,
                                        [&rows](const IReportStore::Entry&) { ++rows; }));
        EXPECT_EQ(rows, 5U) << offset;
        return steps;
    };
    // The first page is the yardstick, so the limits below are relative and do not rest on a fixed
    // number of instructions.
    const long first = cost(0);
    // Its cost is not checked: no earlier page lies near, so this read may step over the 2980 rows
    // above. It leaves the mark from which the page at 2985 starts.
    cost(2980);
    EXPECT_LT(cost(2985), 4 * first) << "the next page";
    EXPECT_LT(cost(2985), 4 * first) << "the same page again";
    EXPECT_LT(cost(2987), 4 * first) << "a page inside one read before";
    // The handler points to a local variable, while the store runs more SQL when the fixture
    // closes it, so it has to be removed before the test returns.
    sqlite3_progress_handler(handle, 0, nullptr, nullptr);
}

TEST_F(ReportReadingTest, SingleEntriesLargeIdsAndDeletingAll)
{
    kesto::testing::LogCapture log;
    store->Write(5, "first");
    // The id is above 2147483647; cut to a signed 32-bit number it would turn into -1294967296.
    Raw("INSERT INTO audittrail VALUES (3000000000, 7, 5, 0, 'None', '', '', 'beyond 32 bits', 32)");
    EXPECT_EQ(store->GetEntry(3000000000U)->id, 3000000000);
    EXPECT_EQ(store->GetEntry(3000000000U)->message, "beyond 32 bits");
    EXPECT_FALSE(store->GetEntry(2));
    EXPECT_TRUE(log.Contains("Failed to execute SQL statement. Reason: "));

    EXPECT_TRUE(store->DeleteAllEntries());
    EXPECT_EQ(store->GetTotalEntryCount(), 0U);
    // An empty trail has no last entry, which is reported as time 0.
    EXPECT_EQ(store->GetLastEntryTime(), 0);
    store->Write(5, "after");
    std::vector<IReportStore::Entry> entries;
    store->GetEntries(entries, true, 0, 0);
    ASSERT_EQ(entries.size(), 1U);
    // Deleting everything restarts the numbering at 1, although an id of 3000000000 had been used.
    EXPECT_EQ(entries[0].id, 1);
}

TEST_F(ReportReadingTest, SimulatedRunIsArchivedAndReadBack)
{
    WritableSamplingStatus status;
    status.SetLocationBarcode("Room 4");
    status.SetParameters(std::chrono::seconds(5), 1000.0F, std::make_shared<gas::CalibrationPoint>("Lid A", 28.4F, 1, 3),
                         std::chrono::seconds(0), 1);
    status.Start();
    status.Warning(Head::ExceptionType::kAgarNotDetected);
    status.Warning(Head::ExceptionType::kFilterNotDetected);
    status.Success();
    // Built only after the run has ended, so the summary holds the final status together with both
    // warnings.
    const SamplingSummary summary(status, "SN7", "Lab", {"Olga", "Admin"}, "olga", "UTC", kesto::UserType::kOperator);
    store->Write(4, "a user entry");
    EXPECT_TRUE(store->AddSampling(summary));
    store->Write(1, "after the run");

    std::vector<SamplingSummary> newest;
    // The newest entry of all is 3, yet a limit of 1 returns the run with id 2: limit and offset
    // count runs, not entries.
    ASSERT_TRUE(store->GetSamplings(newest, false, 1, 0));
    ASSERT_EQ(newest.size(), 1U);
    EXPECT_EQ(newest[0].entryId, 2);
    EXPECT_NE(newest[0].ToWebJson().find("\"status\" : \"SUCCESS_WITH_W-82020_W-82019\""), std::string::npos)
        << newest[0].ToWebJson();
    // The calibration point was given 28.4; the text shows it without decimals.
    EXPECT_EQ(newest[0].GetFlowRateText(), "28 LPM");
    EXPECT_EQ(newest[0].locationBarcode, "Room 4");

    IReportStore::Filter samplings;
    samplings.categories = 0x40;
    EXPECT_EQ(store->GetEntryCount(samplings), 1U);
    EXPECT_EQ(store->GetSamplingCount(), 1U);
    // Only id 2 is a run. Id 1 exists but is another kind of entry, and id 99 does not exist; both
    // give an empty result.
    EXPECT_TRUE(store->GetSampling(2));
    EXPECT_FALSE(store->GetSampling(1)) << "a user entry holds no run";
    EXPECT_FALSE(store->GetSampling(99));

    // A record that could not be stored is reported to the caller.
    Raw("CREATE TRIGGER refuse BEFORE INSERT ON parameters BEGIN SELECT RAISE(ABORT, 'full'); END");
    // The trigger aborts the insert of the parameter that carries the run. The call has to return
    // false, and the count stays at 1, so the refused run does not appear in the archive.
    EXPECT_FALSE(store->AddSampling(summary));
    EXPECT_EQ(store->GetSamplingCount(), 1U);

    std::vector<SamplingSummary> none;
    // The trigger acts on inserts only and does not hinder the deletion.
    EXPECT_TRUE(store->DeleteAllEntries());
    // Finding no runs is a successful read with an empty list; false is kept for reads that fail.
    EXPECT_TRUE(store->GetSamplings(none, false, 1, 0));
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace korvan::report
