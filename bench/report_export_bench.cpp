// The signed audit-trail export of a trail of 100k entries beside the plainest
// way to get the same rows out, packed and fingerprinted: the sqlite3 program's
// dump of the database piped through gzip -3 into sha512sum. Both run in each iteration on the same
// file; the figures are the wall and CPU time of each, the wall-time ratio,
// and the peak resident memory of each (the export's own process, the dump's
// three programs, which GNU time of the "time" package measures).
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glib.h>
#include <sodium.h>

#include "kesto-utils/Allocator.h"
#include "kesto-utils/GlibMainloop.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/report/ReportExporter.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/settings/DeviceKeys.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/ZipArchiveReader.h"
#include "ReportTrail.h"

extern char** environ;

namespace {

using korvan::bench::FillTrail;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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
    double peakMiB = 0;  // the programs' peaks added: they run side by side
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

// "sqlite3 <db> .dump | gzip -3 | sha512sum", without a shell: the rows out,
// packed at the archive's level and fingerprinted, each step a program of its
// own running beside the others. Each program runs under GNU time, which forks
// it from its own small process: a program spawned from this large one would be
// charged with this one's memory.
Pipeline DumpAndHash(const std::string& database, const std::string& scratch)
{
    int dumpPipe[2];
    int packPipe[2];
    if (pipe2(dumpPipe, O_CLOEXEC) != 0) {
        return {};
    }
    if (pipe2(packPipe, O_CLOEXEC) != 0) {
        close(dumpPipe[0]);
        close(dumpPipe[1]);
        return {};
    }
    posix_spawn_file_actions_t dumpActions;
    posix_spawn_file_actions_init(&dumpActions);
    posix_spawn_file_actions_adddup2(&dumpActions, dumpPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_t packActions;
    posix_spawn_file_actions_init(&packActions);
    posix_spawn_file_actions_adddup2(&packActions, dumpPipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&packActions, packPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_t hashActions;
    posix_spawn_file_actions_init(&hashActions);
    posix_spawn_file_actions_adddup2(&hashActions, packPipe[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&hashActions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    const std::string dumpPeak = scratch + "/dump.peak";
    const std::string packPeak = scratch + "/pack.peak";
    const std::string hashPeak = scratch + "/hash.peak";
    std::vector<std::string> dumpArgv = {"/usr/bin/time", "-f", "%M %U %S", "-o", dumpPeak, "sqlite3", database, ".dump"};
    std::vector<std::string> packArgv = {"/usr/bin/time", "-f", "%M %U %S", "-o", packPeak, "gzip", "-3"};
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
    auto packArgs = pointers(packArgv);
    auto hashArgs = pointers(hashArgv);
    pid_t dump = -1;
    pid_t pack = -1;
    pid_t hash = -1;
    const bool started =
        posix_spawn(&dump, dumpArgs[0], &dumpActions, nullptr, dumpArgs.data(), environ) == 0 &&
        posix_spawn(&pack, packArgs[0], &packActions, nullptr, packArgs.data(), environ) == 0 &&
        posix_spawn(&hash, hashArgs[0], &hashActions, nullptr, hashArgs.data(), environ) == 0;
    for (const int end : {dumpPipe[0], dumpPipe[1], packPipe[0], packPipe[1]}) {
        close(end);
    }
    posix_spawn_file_actions_destroy(&dumpActions);
    posix_spawn_file_actions_destroy(&packActions);
    posix_spawn_file_actions_destroy(&hashActions);

    Pipeline result;
    result.ok = started;
    for (const pid_t child : {dump, pack, hash}) {
        int status = 0;
        if (child <= 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            result.ok = false;
        }
    }
    AddTimeFile(dumpPeak, result);
    AddTimeFile(packPeak, result);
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
            kesto::ReturnFreedMemory();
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
            state.SkipWithError("sqlite3 .dump | gzip -3 | sha512sum failed");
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

// The export once, as the first work of a process of its own: this program
// again, started by BM_AuditTrailExportFreshVersusDump with only this
// benchmark and KORVAN_EXPORT_CHILD naming the directory of the trail. It
// writes one line to result.txt there: the export's seconds, the resident MiB
// before it, the peak MiB during it and the document's bytes.
void BM_AuditTrailExportChild(benchmark::State& state)
{
    const std::string root = std::getenv("KORVAN_EXPORT_CHILD");
    sodium_init();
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
    for (auto _ : state) {
        const std::string archive = root + "/fresh-export.zip";
        korvan::report::ReportStore store(root + "/korvan-report.sqlite");
        korvan::report::ReportExporter exporter(&keys, &store, &store, settings.get(), locator, true);
        const double before = ProcessMemoryMiB("VmRSS");
        ResetPeakMemory();
        const auto start = Clock::now();
        const kesto::ErrorCode result = exporter.Export(archive);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double peak = ProcessMemoryMiB("VmHWM");
        std::string error;
        const auto reader = korvan::settings::ZipArchiveReader::Open(archive, {1ull << 32, 16}, &error);
        const double documentBytes =
            reader && !reader->Members().empty() ? static_cast<double>(reader->Members().front().size) : 0;
        std::ofstream(root + "/result.txt") << (result == kesto::kNoError ? 1 : 0) << ' ' << seconds << ' '
                                            << before << ' ' << peak << ' ' << documentBytes << '\n';
        fs::remove(archive);
    }
}

// Registered only in the child, so a whole run does not list it.
const bool kChildRegistered = std::getenv("KORVAN_EXPORT_CHILD") != nullptr &&
                              benchmark::RegisterBenchmark("BM_AuditTrailExportChild", BM_AuditTrailExportChild)
                                      ->Iterations(1)
                                      ->Unit(benchmark::kMillisecond) != nullptr;

// The export as the first work of a fresh process against "sqlite3 .dump |
// gzip -3 | sha512sum" of the same trail, and the export's peak memory above what the
// process held before it against the size of the document it wrote.
void BM_AuditTrailExportFreshVersusDump(benchmark::State& state)
{
    std::string pattern = (fs::temp_directory_path() / "korvan-export-fresh-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string root = pattern;
    fs::create_directories(root + "/config");
    FillTrail(root + "/korvan-report.sqlite");
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
    env.push_back("KORVAN_EXPORT_CHILD=" + root);
    std::vector<char*> envp;
    for (auto& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argv = {"/proc/self/exe", "--benchmark_filter=^BM_AuditTrailExportChild/"};
    std::vector<char*> args = {argv[0].data(), argv[1].data(), nullptr};

    double exportSeconds = 0;
    double processSeconds = 0;
    double dumpSeconds = 0;
    double aboveBase = 0;
    double documentMiB = 0;
    long runs = 0;
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const auto start = Clock::now();
        pid_t child = -1;
        int status = 0;
        const bool ran = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, args.data(), envp.data()) == 0 &&
                         waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        processSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        posix_spawn_file_actions_destroy(&actions);
        int ok = 0;
        double seconds = 0;
        double before = 0;
        double peak = 0;
        double bytes = 0;
        std::ifstream result(root + "/result.txt");
        if (!ran || !(result >> ok >> seconds >> before >> peak >> bytes) || ok != 1) {
            state.SkipWithError("the export in its own process failed");
            break;
        }
        exportSeconds += seconds;
        aboveBase = std::max(aboveBase, peak - before);
        documentMiB = bytes / (1024.0 * 1024.0);

        const auto dumpStart = Clock::now();
        if (!DumpAndHash(root + "/korvan-report.sqlite", root).ok) {
            state.SkipWithError("sqlite3 .dump | gzip -3 | sha512sum failed");
            break;
        }
        dumpSeconds += std::chrono::duration<double>(Clock::now() - dumpStart).count();
        ++runs;
    }
    if (runs > 0) {
        const double n = static_cast<double>(runs);
        state.counters["fresh_export_s"] = exportSeconds / n;
        state.counters["fresh_process_s"] = processSeconds / n;
        state.counters["dump_hash_s"] = dumpSeconds / n;
        state.counters["export_per_dump"] = exportSeconds / dumpSeconds;
        state.counters["peak_above_base_MiB"] = aboveBase;
        state.counters["document_MiB"] = documentMiB;
        state.counters["peak_per_document"] = documentMiB > 0 ? aboveBase / documentMiB : 0;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
}
BENCHMARK(BM_AuditTrailExportFreshVersusDump)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
