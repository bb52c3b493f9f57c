// Audit entries per second: through the report store (one transaction per
// entry, entry and parameter row, WAL with full synchronisation, user columns
// filled, watermark saved) against a plain SQLite program doing the same
// inserts with the same schema and pragmas, alone and with one small file
// replaced (written, synced, renamed) per transaction: the floor of a store
// that keeps a watermark beside its trail. And the 16 entries of one request
// (a whole settings tree), gathered in one batch, against one entry.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "kesto-utils/FileUtils.h"
#include "korvan-logic/report/ReportStore.h"

namespace {

class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvan-bench-XXXXXX").string();
        path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string File() const { return path_ + "/korvan-report.sqlite"; }

private:
    std::string path_;
};

void BM_ReportStoreWrite(benchmark::State& state)
{
    ScratchDir dir;
    korvan::report::ReportStore store(dir.File());
    for (auto _ : state) {
        if (!store.WriteEntry(5, "Benchmark entry", korvan::report::ParameterType::kText, "parameter text")) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportStoreWrite)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// One iteration: the 16 entries of one request, stored when its batch ends.
void BM_ReportStoreBatchOf16(benchmark::State& state)
{
    ScratchDir dir;
    korvan::report::ReportStore store(dir.File());
    for (auto _ : state) {
        const korvan::report::EntryBatch batch(&store);
        for (int i = 0; i < 16; ++i) {
            store.WriteWithParameter(5, "Benchmark entry", "parameter text");
        }
    }
    if (store.GetLostEntryCount() != 0) {
        state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_ReportStoreBatchOf16)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void Exec(sqlite3* db, const char* text)
{
    sqlite3_exec(db, text, nullptr, nullptr, nullptr);
}

// Plain SQLite; with a file replaced after every commit when state.range(0) is 1.
void BM_RawSqliteWrite(benchmark::State& state)
{
    const bool replace = state.range(0) == 1;
    ScratchDir dir;
    const std::string side = dir.File() + ".side";
    sqlite3* db = nullptr;
    sqlite3_open_v2(dir.File().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db, "PRAGMA synchronous=FULL");
    Exec(db, "CREATE TABLE IF NOT EXISTS audittrail (id INTEGER PRIMARY KEY NOT NULL, datetime BIGINT NOT NULL, "
             "category TINYINT NOT NULL, user_type TINYINT NOT NULL, user_first TEXT NOT NULL, user_last TEXT NOT "
             "NULL, unique_name TEXT NOT NULL, message TEXT NOT NULL, param_type TINYINT NOT NULL)");
    Exec(db, "CREATE TABLE IF NOT EXISTS parameters (audittrail_id INTEGER NOT NULL, parameter TEXT)");
    sqlite3_stmt* entry = nullptr;
    sqlite3_stmt* parameter = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT into audittrail (datetime, category, user_type, user_first, user_last, unique_name, "
                       "message, param_type) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &entry, nullptr);
    sqlite3_prepare_v2(db, "INSERT into parameters (audittrail_id, parameter) VALUES (?, ?)", -1, &parameter,
                       nullptr);
    for (auto _ : state) {
        Exec(db, "BEGIN TRANSACTION");
        sqlite3_bind_int64(entry, 1, time(nullptr));
        sqlite3_bind_int(entry, 2, 5);
        sqlite3_bind_int(entry, 3, 0);
        sqlite3_bind_text(entry, 4, "None", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(entry, 5, "", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(entry, 6, "", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(entry, 7, "Benchmark entry", -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(entry, 8, 'S');
        sqlite3_step(entry);
        sqlite3_reset(entry);
        sqlite3_bind_int64(parameter, 1, sqlite3_last_insert_rowid(db));
        sqlite3_bind_text(parameter, 2, "parameter text", -1, SQLITE_TRANSIENT);
        sqlite3_step(parameter);
        sqlite3_reset(parameter);
        Exec(db, "COMMIT");
        if (replace && !kesto::ReplaceFileWhole(side, "{\"LastId\": 1, \"LastTime\": 1700000000}")) {
            state.SkipWithError("replace failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    sqlite3_finalize(entry);
    sqlite3_finalize(parameter);
    sqlite3_close_v2(db);
}
BENCHMARK(BM_RawSqliteWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace
