// Service dumps and backups to a memory stick as the REST route and the backup
// dialog start them: the signed archive of the settings, records and head data,
// written once the head reports ready. The figures are the longest main-loop
// turn while dumps are made, against an idle loop turn measured in the same
// run, with the archive written on the archiver's writer thread (as the
// application runs) and, for comparison, inline in the loop's turn.
//
// The dump's completion commits one audit row on the loop, and the audit trail
// commits with a full sync: on a busy disk that one commit can take longer than
// the whole archive. The audit trail lies in memory (/dev/shm) unless the
// benchmark's name says "DiskAudit", so the figures show the archive's share.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <glib.h>
#include <sodium.h>

#include "gas/testing/NullSimpleHeadController.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/GlibMainloop.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/settings/Archiver.h"
#include "korvan-logic/settings/DeviceKeys.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/VersionInformation.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class ReadyHead : public korvan::gas::testing::NullSimpleHeadController {
public:
    void TurnOnSimpleHead(korvan::PowerStateCallback callback) override { pending = std::move(callback); }
    std::optional<korvan::gas::ConfigurationData> GetConfiguration() override
    {
        return korvan::gas::ConfigurationData{};
    }
    std::optional<korvan::gas::AdjustmentOfAmbientSensorData> GetAdjustmentOfAmbientSensor() override
    {
        return korvan::gas::AdjustmentOfAmbientSensorData{"lab", 1.5F};
    }
    std::optional<korvan::gas::AdjustmentOfFlowSensorsData> GetAdjustmentOfFlowSensors(int slot) override
    {
        korvan::gas::AdjustmentOfFlowSensorsData data;
        data.adjustment_slot = slot;
        return data;
    }
    korvan::PowerStateCallback pending;
};

std::string MakeTempDir(const fs::path& parent = fs::temp_directory_path())
{
    std::string pattern = (parent / "korvan-backup-bench-XXXXXX").string();
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

double IdleTurnSeconds()
{
    constexpr int kTurns = 2000;
    const auto start = Clock::now();
    for (int i = 0; i < kTurns; ++i) {
        g_main_context_iteration(nullptr, FALSE);
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / kTurns;
}

// One turn of the loop that ran something; none when there was nothing to run.
std::optional<double> Turn()
{
    const auto start = Clock::now();
    if (!g_main_context_iteration(nullptr, FALSE)) {
        return std::nullopt;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Instrument {
    explicit Instrument(bool auditOnDisk) :
        auditDirectory(auditOnDisk || !fs::is_directory("/dev/shm") ? std::string() : MakeTempDir("/dev/shm")),
        store(std::make_shared<korvan::report::ReportStore>((auditDirectory.empty() ? root : auditDirectory) +
                                                            "/report.sqlite"))
    {
        settings->GetSettingsRepository()->SaveSettings();
        kesto::WriteToFile(root + "/config/instrument-components.json", std::string(R"({"Components": {}})"));
        versions->ReadVersions();
    }
    ~Instrument()
    {
        archiver.reset();
        store.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
        if (!auditDirectory.empty()) {
            fs::remove_all(auditDirectory, ignored);
        }
    }

    static std::shared_ptr<korvan::settings::DeviceKeys> Keys()
    {
        kesto::Binary secret(64);
        kesto::Binary raw(32);
        crypto_sign_keypair(raw.data(), secret.data());
        return std::make_shared<korvan::settings::DeviceKeys>(secret, raw);
    }

    std::string root = [] {
        const std::string made = MakeTempDir();
        fs::create_directories(made + "/config");
        fs::create_directories(made + "/stick");
        return made;
    }();
    std::shared_ptr<kesto::glib::Mainloop> loop = std::make_shared<kesto::glib::Mainloop>();
    std::shared_ptr<korvan::report::RecordingAudittrailWriter> audit =
        std::make_shared<korvan::report::RecordingAudittrailWriter>();
    std::shared_ptr<korvan::FileLocator> locator =
        std::make_shared<korvan::FileLocator>(korvan::FileLocator::Paths{root + "/config", root, ""});
    std::shared_ptr<korvan::FileRepository> files = std::make_shared<korvan::FileRepository>(locator, nullptr, nullptr);
    std::shared_ptr<korvan::Settings> settings = std::make_shared<korvan::Settings>(
        loop, files->GetJsonFile("instrument-settings.json", false),
        files->GetJsonFile("instrument-settings-validation.json", false),
        files->GetJsonFile("instrument-secret-settings.json", false),
        files->GetJsonFile("instrument-secret-settings-validation.json", false), audit, nullptr);
    std::shared_ptr<korvan::VersionInfo> versions = std::make_shared<korvan::VersionInfo>(root);
    std::string auditDirectory;
    std::shared_ptr<korvan::report::ReportStore> store;
    std::shared_ptr<korvan::settings::DeviceKeys> keys = Keys();
    std::shared_ptr<korvan::user::LoginService> login = std::make_shared<korvan::user::LoginService>();
    std::shared_ptr<korvan::user::UserManager> users = std::make_shared<korvan::user::UserManager>(loop);
    std::shared_ptr<ReadyHead> head = std::make_shared<ReadyHead>();
    std::unique_ptr<korvan::Archiver> archiver = std::make_unique<korvan::Archiver>(
        settings, versions, store, keys, store, files, files, login, users, head, loop);
};

// kind 0: service dumps, 1: backups to the stick. background: written on the
// archiver's writer thread, else inline in the turn of the head's answer.
void Dumps(benchmark::State& state, int kind, bool background, bool auditOnDisk = false)
{
    if (sodium_init() < 0) {
        state.SkipWithError("libsodium");
        return;
    }
    Instrument instrument(auditOnDisk);
    if (background) {
        instrument.archiver->WriteInBackground();
    }
    auto& archiver = *instrument.archiver;
    const double idle = IdleTurnSeconds();
    double longestTurn = 0;
    double longestAnswer = 0;
    double total = 0;
    long dumps = 0;
    for (auto _ : state) {
        const std::string path = instrument.root + "/stick/dump_" + std::to_string(dumps) + ".zip";
        bool completed = false;
        const auto start = Clock::now();
        if (kind == 0) {
            archiver.StartServiceDump(path);
        } else {
            archiver.StartUSBDump(path, [&completed] { completed = true; });
        }
        // The head's answer is one main-loop turn.
        const auto answerStart = Clock::now();
        if (instrument.head->pending) {
            instrument.head->pending(korvan::SimpleHeadPowerStateId::Ready);
        }
        const double answerTurn = std::chrono::duration<double>(Clock::now() - answerStart).count();
        longestAnswer = std::max(longestAnswer, answerTurn);
        longestTurn = std::max(longestTurn, answerTurn);
        const auto finished = [&] { return kind == 0 ? archiver.GetState() == korvan::Archiver::kFinished : completed; };
        const auto limit = Clock::now() + std::chrono::seconds(60);
        while (!finished() && Clock::now() < limit) {
            if (const auto turn = Turn()) {
                longestTurn = std::max(longestTurn, *turn);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (!finished() || !fs::exists(path)) {
            state.SkipWithError("dump did not complete");
            break;
        }
        if (kind == 0) {
            archiver.ResetState();
        }
        ++dumps;
        fs::remove(path);
    }
    if (dumps > 0) {
        state.counters["dumps"] = static_cast<double>(dumps);
        state.counters["total_ms"] = 1000.0 * total / static_cast<double>(dumps);
        state.counters["longest_turn_ms"] = 1000.0 * longestTurn;
        state.counters["head_answer_turn_ms"] = 1000.0 * longestAnswer;
        state.counters["idle_turn_us"] = 1e6 * idle;
        state.counters["longest_turn_per_idle_turn"] = longestTurn / idle;
    }
}

void BM_ServiceDumpInBackground(benchmark::State& state) { Dumps(state, 0, true); }
void BM_ServiceDumpInline(benchmark::State& state) { Dumps(state, 0, false); }
void BM_ServiceDumpInBackgroundDiskAudit(benchmark::State& state) { Dumps(state, 0, true, true); }
void BM_ServiceDumpInlineDiskAudit(benchmark::State& state) { Dumps(state, 0, false, true); }
void BM_BackupToStick(benchmark::State& state) { Dumps(state, 1, true); }
BENCHMARK(BM_ServiceDumpInBackground)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_ServiceDumpInline)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ServiceDumpInBackgroundDiskAudit)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_ServiceDumpInlineDiskAudit)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_BackupToStick)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
