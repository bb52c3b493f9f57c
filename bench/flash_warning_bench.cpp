// One update of the flash warning (free flash space and the audit-trail row
// count) on trails of 1,000 and 100,000 rows; it runs every second while the
// warning is shown.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/GlobalStatus.h"
#include "korvan-logic/core/states/StartupWarningsStates/AppStateFlashWarning.h"
#include "korvan-logic/flash/FlashMonitor.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/settings/Configurations.h"

namespace {

// A trail of plain technical entries in a temporary directory.
class Trail {
public:
    // Works in three steps: a short-lived ReportStore sets up the database and closes it, a plain
    // SQLite connection fills in the rows, and only then is the store that the benchmark uses
    // opened on the finished file.
    explicit Trail(int rows)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvan-bench-XXXXXX").string();
        dir_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
        const std::string path = dir_ + "/korvan-report.sqlite";
        { korvan::report::ReportStore create(path); }
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // One transaction around all the inserts; without it SQLite would commit each row on its
        // own, which makes filling 100,000 rows very slow.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* entry = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO audittrail VALUES (NULL, ?, 5, 2, 'Olga', 'Admin', 'olga', 'entry', 32)",
                           -1, &entry, nullptr);
        for (int i = 1; i <= rows; ++i) {
            // Only this value changes from row to row: 1,000 rows get 1700000001 to 1700001000.
            sqlite3_bind_int64(entry, 1, 1700000000 + i);
            sqlite3_step(entry);
            // A statement that has been stepped must be reset before it can be bound and run
            // again.
            sqlite3_reset(entry);
        }
        // Must come before sqlite3_close, which refuses to close a connection that still has open
        // statements.
        sqlite3_finalize(entry);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        store = std::make_shared<korvan::report::ReportStore>(path);
    }
    ~Trail()
    {
        // Gives up this reference before the files are deleted. Other owners of the store must be
        // gone by then too.
        store.reset();
        std::error_code ignored;
        // The overload with an error code does not throw for file system errors, which matters in
        // a destructor.
        std::filesystem::remove_all(dir_, ignored);
    }
    const std::string& Directory() const { return dir_; }

    std::shared_ptr<korvan::report::ReportStore> store;

private:
    std::string dir_;
};

void BM_FlashWarningUpdate(benchmark::State& state)
{
    // The update's log lines would measure the terminal.
    el::Configurations quiet;
    quiet.setGlobally(el::ConfigurationType::Enabled, "false");
    // Applies to all loggers of the process, so the benchmarks that run later in it stay quiet as
    // well.
    el::Loggers::reconfigureAllLoggers(quiet);
    // Declared before the components and the controller, so it is destroyed after them and the
    // directory outlives their references to the store.
    Trail trail(static_cast<int>(state.range(0)));
    auto config = std::make_shared<kesto::JsonFile>(nullptr);
    // A warning at every size, so the state stays and only updates.
    config->GetJson()["FlashMonitor"]["ATEntriesWarningThreshold"] = 1;
    korvan::core::AppComponents::Members members;
    members.mainloop = std::make_shared<kesto::glib::Mainloop>();
    members.configurations = std::make_shared<korvan::settings::Configurations>(config);
    members.reportStore = trail.store;
    // The same store takes both roles, so entries written through the writer go to the trail under
    // test.
    members.audittrailWriter = trail.store;
    auto monitor = std::make_shared<korvan::FlashMonitor>();
    monitor->Init(korvan::FlashMonitor::kDefaultWarningThreshold, korvan::FlashMonitor::kDefaultLockThreshold,
                  trail.Directory());
    members.flashMonitor = monitor;
    members.globalStatus = std::make_shared<korvan::core::GlobalStatus>();
    auto components = std::make_shared<korvan::core::AppComponents>(std::move(members));
    auto controller = std::make_shared<korvan::core::AppController>(components, nullptr, nullptr);
    controller->Start("bench");
    // The cast gives null if the controller has settled in another state; the run then ends with
    // an error instead of timing the wrong thing.
    auto warning = std::dynamic_pointer_cast<korvan::core::AppStateFlashWarning>(controller->GetCurrentState());
    if (!warning) {
        state.SkipWithError("the flash warning did not stay");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(warning->OnUpdate());
    }
    // Lets go of the state before its controller is released.
    warning.reset();
    controller.reset();
}
// The argument is the number of rows, so comparing the two runs shows how the cost of an update
// grows with the trail.
BENCHMARK(BM_FlashWarningUpdate)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
