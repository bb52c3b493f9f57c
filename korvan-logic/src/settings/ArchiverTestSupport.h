/*
 * Runs a real Archiver over settings files, a report store and a repository on disk, while the
 * head and the user manager are replaced by doubles that give fixed answers and record what
 * reaches them. The fixture's constructor writes the starting files, then wires the archiver to
 * members that tests can reach directly. A result is then read from several sides: the codes in
 * finished_, the entries in store_, the lists kept by users_, and the names inside an archive.
 * Power is the one answer of the head that waits for the test, which has to call the stored
 * callback itself.
 */
#pragma once

// What the archiver's tests share: the head, the user manager and the keys
// they stand in for, and the fixture of an archiver over real settings files.

#include "korvan-logic/settings/Archiver.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>

#include "gas/testing/NullSimpleHeadController.h"
#include "gas/testing/ScriptedHead.h"
#include "kesto-settings/SettingsValue.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/SystemCommandHelper.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "kesto-utils/JsonFile.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/gas/RawDataTransceivers.h"
#include "korvan-logic/gas/SimpleHeadCommands.h"
#include "korvan-logic/gas/SimpleHeadController.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/sampling/ISamplingArchive.h"
#include "korvan-logic/sampling/SamplingExporter.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/settings/DeviceKeys.h"
#include "korvan-logic/settings/SignedArchive.h"
#include "korvan-logic/settings/VersionInformation.h"
#include "korvan-logic/user/IUserManager.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/UserManager.h"
#include "SettingsTestSupport.h"

// A named namespace: the fixture is one type in every test file, as the
// test framework wants of a suite.
namespace archiver_testing {

namespace fs = std::filesystem;
using korvan::Archiver;
using korvan::SimpleHeadPowerStateId;

// The head as the archiver reads it: answers from the records set here; the
// power callback is kept until the test answers it.
class ScriptedHead : public korvan::gas::testing::NullSimpleHeadController {
public:
    std::shared_ptr<korvan::ISimpleHeadPower> GetSimpleHeadPower() override { return nullptr; }
    std::optional<korvan::gas::SimpleHeadState> GetSimpleHeadState() override { return std::nullopt; }
    bool IsAsyncJobRunning() override { return false; }
    void SuppressDetectionWarnings() override {}
    void AllowDetectionWarnings() override {}

    // Nothing is called back here, so a test can look at the state in between before it invokes
    // power. A second call replaces the callback of the first.
    void TurnOnSimpleHead(korvan::PowerStateCallback callback) override { power = std::move(callback); }
    bool ConfirmHeadError() override
    {
        ++confirmations;
        return true;
    }
    std::optional<korvan::gas::AdjustmentOfAmbientSensorData> GetAdjustmentOfAmbientSensor() override
    {
        return korvan::gas::AdjustmentOfAmbientSensorData{"lab", 1.5F};
    }
    std::optional<korvan::gas::AdjustmentOfFlowSensorsData> GetAdjustmentOfFlowSensors(int slot) override
    {
        // With presentSlots at 7, slots 0 to 6 answer and slot 7 is absent; a test that sets it to
        // 3 leaves only 0 to 2.
        if (slot >= presentSlots) {
            return std::nullopt;
        }
        korvan::gas::AdjustmentOfFlowSensorsData data;
        data.adjustment_slot = slot;
        // The value depends on the slot, so mixed-up slots show in the result: slot 3 gives 1003.
        data.rpm_adj = 1000u + static_cast<unsigned>(slot);
        return data;
    }
    std::optional<korvan::gas::ConfigurationData> GetConfiguration() override
    {
        korvan::gas::ConfigurationData data;
        data.min_specified_flow_deviation = 0.05F;
        return data;
    }
    // The only one of the four certificates that is absent, so the missing case and the present
    // ones are met in the same run.
    std::optional<Json::Value> GetFlowCertificateAsFound() override { return std::nullopt; }
    std::optional<Json::Value> GetFlowCertificateAsLeft() override { return Certificate("flow left"); }
    std::optional<Json::Value> GetTimeCertificateAsFound() override { return Certificate("time found"); }
    std::optional<Json::Value> GetTimeCertificateAsLeft() override { return Certificate("time left"); }

    static Json::Value Certificate(const std::string& id)
    {
        Json::Value json;
        json["Calibration"]["CertificateId"] = id;
        return json;
    }

    korvan::PowerStateCallback power;
    unsigned confirmations = 0;
    int presentSlots = 7;
};

class FakeUserManager : public korvan::user::IUserManager {
public:
    std::string GetSiteId() override { return "site"; }
    std::optional<kesto::UserName> GetFullName(korvan::user::SessionId) override { return std::nullopt; }
    std::optional<kesto::UserType> GetUserType(korvan::user::SessionId) override { return type; }
    std::optional<std::string> GetUniqueName(korvan::user::SessionId) override { return std::nullopt; }
    std::optional<std::string> GetCompanyTag(korvan::user::SessionId) override { return std::nullopt; }
    // The session is ignored: changing type changes the rights of every session at once.
    bool IsUserOfType(korvan::user::SessionId, const kesto::UserType& asked) override { return asked == type; }
    kesto::ErrorCode JoinExistingSiteWithLocalUserList(korvan::user::SessionId,
                                                       std::shared_ptr<kesto::IJsonFile> list) override
    {
        // Recorded before the site is checked, so a list that is refused below is still found in
        // joined.
        joined = list->GetJson();
        return list->GetJson()["Site"] == "other" ? static_cast<kesto::ErrorCode>(10143) : kesto::kNoError;
    }
    kesto::ErrorCode RestoreLocalUserList(korvan::user::SessionId, std::shared_ptr<kesto::IJsonFile> list) override
    {
        // Kept apart from joined, so a test can tell which of the two calls the list came through.
        restored = list->GetJson();
        return list->GetJson()["Site"] == "other" ? static_cast<kesto::ErrorCode>(10143) : kesto::kNoError;
    }

    kesto::UserType type = kesto::UserType::kUserAdmin;
    // Both documents stay JSON null until their call arrives, which lets a test check that no list
    // was handed over.
    Json::Value restored;
    Json::Value joined;
};

// Lists the archive with unzip's -Z1 mode, which prints one bare name per line. When the command
// yields no result the list is empty, so an empty answer alone does not prove an empty archive.
inline std::vector<std::string> Members(const std::string& archive)
{
    const auto listed = kesto::SystemCommandHelper::Run({"unzip", "-Z1", archive});
    std::vector<std::string> names;
    std::istringstream lines(listed ? listed->output : "");
    for (std::string line; std::getline(lines, line);) {
        names.push_back(line);
    }
    return names;
}

inline std::unique_ptr<korvan::settings::DeviceKeys> NewKeys()
{
    // sodium_init gives 0 the first time, 1 when the library is already initialised and -1 on
    // failure. Later fixtures in the same process get 1, hence the comparison with 0 instead of
    // equality.
    EXPECT_GE(sodium_init(), 0);
    kesto::Binary secret(64);
    kesto::Binary raw(32);
    // libsodium writes the 32-byte public key through the first argument and the 64-byte secret
    // key through the second, while DeviceKeys takes the secret first. Swapping the buffers here
    // would write past the shorter one.
    crypto_sign_keypair(raw.data(), secret.data());
    return std::make_unique<korvan::settings::DeviceKeys>(secret, raw);
}

class ArchiverTest : public ::testing::Test {
protected:
    ArchiverTest()
    {
        // The settings files of the instrument, then the repository the archiver reads them through.
        settings_ = files_.Start();
        auto& repository = *settings_->GetSettingsRepository();
        repository.GetSettings().SetValue<std::string>("Language", "de_CH");
        EXPECT_TRUE(repository.SaveSettings());
        // Only the parent directory is used; "x" is a placeholder name and no such file is needed.
        const std::string config = fs::path(files_.PathOf("x")).parent_path().string();
        kesto::WriteToFile(config + "/instrument-components.json", std::string(R"({"Components": {}})"));
        // The site is "here", so FakeUserManager accepts this list; only "other" makes it answer
        // with the error code.
        kesto::WriteToFile(config + "/local-user-list.json", std::string(R"({"Site": "here", "Users": [1, 2]})"));
        locator_ = std::make_shared<korvan::FileLocator>(
            korvan::FileLocator::Paths{config, temp_.Path().string(), ""});
        repositoryFiles_ = std::make_shared<korvan::FileRepository>(locator_, nullptr, nullptr);
        versions_->ReadVersions();
        // store_ and repositoryFiles_ each fill two parameters, so both roles work on the same
        // object. settings_ and repositoryFiles_ are assigned in this constructor and must be set
        // before this line, or the archiver would receive null pointers.
        archiver_ = std::make_unique<Archiver>(settings_, versions_, store_, keys_, store_, repositoryFiles_,
                                               repositoryFiles_, login_, users_, head_, loop_);
        // Codes are appended, not overwritten, so a test can check how often an operation finished
        // as well as with what.
        archiver_->SetFinishedCallback([this](kesto::ErrorCode code) { finished_.push_back(code); });
    }
    // Work still queued on the loop runs here, while all members are alive; callbacks that use
    // this would otherwise outlive the fixture.
    ~ArchiverTest() override { kesto::testing::RunUntilIdle(); }

    // The message must match in full; a part of it is not enough.
    bool Audited(const std::string& message) const
    {
        for (const auto& entry : store_->GetEntries()) {
            if (entry.message == message) {
                return true;
            }
        }
        return false;
    }
    // Every operation removed its private directory.
    bool WorkIsClean() const
    {
        // The same folder name as kWorkFolder, under which WorkDirectory creates its operation
        // directories. Anything left in it gives false, as does a missing temporary path.
        const auto work = repositoryFiles_->GetTemporaryPath("archiver");
        return work && fs::is_empty(*work);
    }
    std::string Language() { return settings_->GetSettingsRepository()->GetSettings().GetValue<std::string>("Language"); }

    // Declared first, so it is built before the other members and destroyed after them.
    kesto::testing::LogCapture log_;
    korvan::testing::SettingsFiles files_;
    std::shared_ptr<korvan::Settings> settings_;
    // Has to stay above versions_ and store_, whose initialisers call temp_.Path(); members are
    // built in the order of declaration.
    kesto::testing::TempDir temp_;
    kesto::testing::TempDir out_;
    std::shared_ptr<kesto::testing::VirtualTimeMainloop> loop_ = std::make_shared<kesto::testing::VirtualTimeMainloop>();
    std::shared_ptr<korvan::FileLocator> locator_;
    std::shared_ptr<korvan::FileRepository> repositoryFiles_;
    std::shared_ptr<korvan::VersionInfo> versions_ = std::make_shared<korvan::VersionInfo>(temp_.Path().string());
    std::shared_ptr<korvan::report::ReportStore> store_ =
        std::make_shared<korvan::report::ReportStore>((temp_.Path() / "report.sqlite").string());
    // A fresh pair for each fixture object, so an archive signed in one test does not match the
    // keys of another.
    std::shared_ptr<korvan::settings::DeviceKeys> keys_ = NewKeys();
    std::shared_ptr<korvan::user::LoginService> login_ = std::make_shared<korvan::user::LoginService>();
    std::shared_ptr<FakeUserManager> users_ = std::make_shared<FakeUserManager>();
    std::shared_ptr<ScriptedHead> head_ = std::make_shared<ScriptedHead>();
    std::unique_ptr<Archiver> archiver_;
    std::vector<kesto::ErrorCode> finished_;
};

}  // namespace archiver_testing
