// The signed audit-trail export of a trail of 100k entries beside the plainest
// way to get the same rows out and fingerprinted: the sqlite3 program's dump of
// the database piped into sha512sum. Both run in each iteration on the same
// file; the figures are the wall and CPU time of each, the wall-time ratio,
// and the peak resident memory of each (the export's own process, the dump's
// two programs, which GNU time of the "time" package measures).
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glib.h>
#include <sodium.h>

#include "kesto-utils/GlibMainloop.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/report/ReportExporter.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/settings/DeviceKeys.h"
#include "korvan-logic/settings/Settings.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 100000;

constexpr const char* kRecord =
    "{\n\t\"cycles\" : 1,\n\t\"end_time\" : \"2024-01-01 10:05:00\",\n\t\"flowrate\" : \"100 SLPM\",\n"
    "\t\"initial_delay\" : \"0 s\",\n\t\"inter_delay\" : \"0 s\",\n\t\"label\" : \"Lab\",\n\t\"lid_type\" : \"A\",\n"
    "\t\"sn\" : \"SN1\",\n\t\"start_time\" : \"2024-01-01 10:00:00\",\n\t\"status\" : \"SUCCESS\",\n"
    "\t\"timezone\" : \"UTC\",\n\t\"username\" : \"Admin, Olga (olga)\",\n\t\"userrole\" : \"Operator\",\n"
    "\t\"volume\" : \"1000 SL\"\n}";

// Every hundredth entry a sampling run, every tenth an operator's error, the
// rest technical entries with a text parameter, all with a user's name.
void FillTrail(const std::string& path)
{
    { korvan::report::ReportStore create(path); }
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* entry = nullptr;
    sqlite3_stmt* parameter = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO audittrail VALUES (NULL, ?, ?, ?, 'Olga', 'Admin', 'olga', ?, ?)", -1, &entry,
                       nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO parameters VALUES (?, ?)", -1, &parameter, nullptr);
    for (int i = 1; i <= kEntries; ++i) {
        const bool sampling = i % 100 == 0;
        const bool error = !sampling && i % 10 == 0;
        sqlite3_bind_int64(entry, 1, 1700000000 + i);
        sqlite3_bind_int(entry, 2, sampling ? 6 : error ? 2 : 5);
        sqlite3_bind_int(entry, 3, error ? 1 : 2);
        sqlite3_bind_text(entry, 4, sampling ? "Sampling result" : error ? "-93755" : "Technical entry", -1,
                          SQLITE_STATIC);
        sqlite3_bind_int(entry, 5, sampling ? 'M' : error ? ' ' : 'S');
        sqlite3_step(entry);
        sqlite3_reset(entry);
        if (!error) {
            sqlite3_bind_int64(parameter, 1, sqlite3_last_insert_rowid(db));
            sqlite3_bind_text(parameter, 2, sampling ? kRecord : "some parameter text", -1, SQLITE_STATIC);
            sqlite3_step(parameter);
            sqlite3_reset(parameter);
        }
    }
    sqlite3_finalize(entry);
    sqlite3_finalize(parameter);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// A "VmHWM"/"VmRSS" figure of this process in MiB; 0 when unreadable.
double ProcessMemoryMiB(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stod(line.substr(field.size() + 1)) / 1024.0;
        }
    }
    return 0;
}

// Lets the peak figure of this process start again from what is resident now.
bool ResetPeakMemory()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    return static_cast<bool>(clear);
}

// CPU seconds of this process (all threads) and of the children it waited for.
double CpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Pipeline {
    bool ok = false;
    double peakMiB = 0;  // the two programs' peaks added: they run side by side
    double cpuSeconds = 0;
};

// What GNU time wrote for one program: peak resident KiB, user and system seconds.
void AddTimeFile(const std::string& path, Pipeline& pipeline)
{
    std::ifstream file(path);
    double kib = 0;
    double user = 0;
    double system = 0;
    if (file >> kib >> user >> system) {
        pipeline.peakMiB += kib / 1024.0;
        pipeline.cpuSeconds += user + system;
    }
}

// "sqlite3 <db> .dump | sha512sum", without a shell. Each program runs under
// GNU time, which forks it from its own small process: a program spawned from
// this large one would be charged with this one's memory.
Pipeline DumpAndHash(const std::string& database, const std::string& scratch)
{
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t dumpActions;
    posix_spawn_file_actions_init(&dumpActions);
    posix_spawn_file_actions_adddup2(&dumpActions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_t hashActions;
    posix_spawn_file_actions_init(&hashActions);
    posix_spawn_file_actions_adddup2(&hashActions, pipeEnds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&hashActions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    const std::string dumpPeak = scratch + "/dump.peak";
    const std::string hashPeak = scratch + "/hash.peak";
    std::vector<std::string> dumpArgv = {"/usr/bin/time", "-f", "%M %U %S", "-o", dumpPeak, "sqlite3", database, ".dump"};
    std::vector<std::string> hashArgv = {"/usr/bin/time", "-f", "%M %U %S", "-o", hashPeak, "sha512sum"};
    auto pointers = [](std::vector<std::string>& argv) {
        std::vector<char*> result;
        for (auto& arg : argv) {
            result.push_back(arg.data());
        }
        result.push_back(nullptr);
        return result;
    };
    auto dumpArgs = pointers(dumpArgv);
    auto hashArgs = pointers(hashArgv);
    pid_t dump = -1;
    pid_t hash = -1;
    const bool started =
        posix_spawn(&dump, dumpArgs[0], &dumpActions, nullptr, dumpArgs.data(), environ) == 0 &&
        posix_spawn(&hash, hashArgs[0], &hashActions, nullptr, hashArgs.data(), environ) == 0;
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    posix_spawn_file_actions_destroy(&dumpActions);
    posix_spawn_file_actions_destroy(&hashActions);

    Pipeline result;
    result.ok = started;
    for (const pid_t child : {dump, hash}) {
        int status = 0;
        if (child <= 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            result.ok = false;
        }
    }
    AddTimeFile(dumpPeak, result);
    AddTimeFile(hashPeak, result);
    return result;
}

void BM_AuditTrailExportVersusDump(benchmark::State& state)
{
    if (sodium_init() < 0) {
        state.SkipWithError("libsodium");
        return;
    }
    std::string pattern = (fs::temp_directory_path() / "korvan-export-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string root = pattern;
    fs::create_directories(root + "/config");
    const std::string database = root + "/korvan-report.sqlite";
    FillTrail(database);

    auto loop = std::make_shared<kesto::glib::Mainloop>();
    auto audit = std::make_shared<korvan::report::RecordingAudittrailWriter>();
    auto locator = std::make_shared<korvan::FileLocator>(korvan::FileLocator::Paths{root + "/config", root, ""});
    locator->AddResourcePath(KORVAN_BENCH_RESOURCES);
    auto files = std::make_shared<korvan::FileRepository>(locator, nullptr, nullptr);
    auto settings = std::make_shared<korvan::Settings>(
        loop, files->GetJsonFile("instrument-settings.json", false),
        files->GetJsonFile("instrument-settings-validation.json", false),
        files->GetJsonFile("instrument-secret-settings.json", false),
        files->GetJsonFile("instrument-secret-settings-validation.json", false), audit, nullptr);
    kesto::Binary secret(64);
    kesto::Binary raw(32);
    crypto_sign_keypair(raw.data(), secret.data());
    korvan::settings::DeviceKeys keys(secret, raw);

    double exportSeconds = 0;
    double dumpSeconds = 0;
    double exportPeak = 0;
    double exportBase = 0;
    double dumpPeak = 0;
    double exportCpu = 0;
    double dumpCpu = 0;
    double archiveMiB = 0;
    long runs = 0;
    for (auto _ : state) {
        const std::string archive = root + "/export-" + std::to_string(runs) + ".zip";
        {
            // The store as the web's export request finds it: open, nothing cached.
            korvan::report::ReportStore store(database);
            korvan::report::ReportExporter exporter(&keys, &store, &store, settings.get(), locator, true);
            // What earlier runs freed goes back first, so the peak is this run's.
            malloc_trim(0);
            const double before = ProcessMemoryMiB("VmRSS");
            const bool reset = ResetPeakMemory();
            const double cpuBefore = CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN);
            const auto start = Clock::now();
            const kesto::ErrorCode result = exporter.Export(archive);
            exportSeconds += std::chrono::duration<double>(Clock::now() - start).count();
            // The zip runs are the export's children.
            exportCpu += CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
            if (result != kesto::kNoError) {
                state.SkipWithError("export failed");
                break;
            }
            if (reset) {
                exportPeak = std::max(exportPeak, ProcessMemoryMiB("VmHWM"));
                exportBase = std::max(exportBase, before);
            }
        }
        archiveMiB = static_cast<double>(fs::file_size(archive)) / (1024.0 * 1024.0);
        fs::remove(archive);

        const auto start = Clock::now();
        const Pipeline dump = DumpAndHash(database, root);
        dumpSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (!dump.ok) {
            state.SkipWithError("sqlite3 .dump | sha512sum failed");
            break;
        }
        dumpPeak = std::max(dumpPeak, dump.peakMiB);
        dumpCpu += dump.cpuSeconds;
        ++runs;
    }
    if (runs > 0) {
        const double n = static_cast<double>(runs);
        state.counters["export_s"] = exportSeconds / n;
        state.counters["dump_hash_s"] = dumpSeconds / n;
        state.counters["export_per_dump"] = exportSeconds / dumpSeconds;
        state.counters["export_cpu_s"] = exportCpu / n;
        state.counters["dump_hash_cpu_s"] = dumpCpu / n;
        state.counters["export_peak_rss_MiB"] = exportPeak;
        state.counters["export_rss_before_MiB"] = exportBase;
        state.counters["dump_hash_peak_rss_MiB"] = dumpPeak;
        state.counters["archive_MiB"] = archiveMiB;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
}
BENCHMARK(BM_AuditTrailExportVersusDump)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
