// A backup to a memory stick as the backup dialog starts it: the signed archive
// of the settings, records and head data written by the archiver once the head
// reports ready. The head's answer arrives as one main-loop callback, so the
// archive is written inside it: the figures are the backup's total time, the
// longest main-loop turn it takes, and both as a ratio to an idle loop turn
// measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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

std::string MakeTempDir()
{
    std::string pattern = (fs::temp_directory_path() / "korvan-backup-bench-XXXXXX").string();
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

void BM_BackupToStick(benchmark::State& state)
{
    if (sodium_init() < 0) {
        state.SkipWithError("libsodium");
        return;
    }
    const std::string root = MakeTempDir();
    fs::create_directories(root + "/config");
    fs::create_directories(root + "/stick");
    auto loop = std::make_shared<kesto::glib::Mainloop>();
    auto audit = std::make_shared<korvan::report::RecordingAudittrailWriter>();
    auto locator = std::make_shared<korvan::FileLocator>(korvan::FileLocator::Paths{root + "/config", root, ""});
    auto files = std::make_shared<korvan::FileRepository>(locator, nullptr, nullptr);
    auto settings = std::make_shared<korvan::Settings>(
        loop, files->GetJsonFile("instrument-settings.json", false),
        files->GetJsonFile("instrument-settings-validation.json", false),
        files->GetJsonFile("instrument-secret-settings.json", false),
        files->GetJsonFile("instrument-secret-settings-validation.json", false), audit, nullptr);
    settings->GetSettingsRepository()->SaveSettings();
    kesto::WriteToFile(root + "/config/instrument-components.json", std::string(R"({"Components": {}})"));
    auto versions = std::make_shared<korvan::VersionInfo>(root);
    versions->ReadVersions();
    auto store = std::make_shared<korvan::report::ReportStore>(root + "/report.sqlite");
    kesto::Binary secret(64);
    kesto::Binary raw(32);
    crypto_sign_keypair(raw.data(), secret.data());
    auto keys = std::make_shared<korvan::settings::DeviceKeys>(secret, raw);
    auto login = std::make_shared<korvan::user::LoginService>();
    auto users = std::make_shared<korvan::user::UserManager>(loop);
    auto head = std::make_shared<ReadyHead>();
    korvan::Archiver archiver(settings, versions, store, keys, store, files, files, login, users, head, loop);

    const double idle = IdleTurnSeconds();
    double longestTurn = 0;
    double total = 0;
    long backups = 0;
    for (auto _ : state) {
        const std::string path = root + "/stick/1234_Backup_" + std::to_string(backups) + ".zip";
        bool completed = false;
        const auto start = Clock::now();
        archiver.StartUSBDump(path, [&completed] { completed = true; });
        // The head's answer is one main-loop turn.
        const auto turnStart = Clock::now();
        if (head->pending) {
            head->pending(korvan::SimpleHeadPowerStateId::Ready);
        }
        const double turn = std::chrono::duration<double>(Clock::now() - turnStart).count();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        total += std::chrono::duration<double>(Clock::now() - start).count();
        longestTurn = std::max(longestTurn, turn);
        if (!completed) {
            state.SkipWithError("backup did not complete");
            break;
        }
        ++backups;
        fs::remove(path);
    }
    if (backups > 0) {
        state.counters["total_ms"] = 1000.0 * total / static_cast<double>(backups);
        state.counters["longest_turn_ms"] = 1000.0 * longestTurn;
        state.counters["idle_turn_us"] = 1e6 * idle;
        state.counters["total_per_idle_turn"] = total / static_cast<double>(backups) / idle;
        state.counters["longest_turn_per_idle_turn"] = longestTurn / idle;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
}
BENCHMARK(BM_BackupToStick)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
