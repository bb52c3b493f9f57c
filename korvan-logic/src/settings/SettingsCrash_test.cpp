#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "kesto-settings/SettingsRecords.h"
#include "kesto-settings/SettingsValue.h"
#include "kesto-utils/FileCalls.h"
#include "kesto-utils/testing/FullMedium.h"
#include "kesto-utils/testing/LogCapture.h"
#include "SettingsTestSupport.h"

namespace {

using korvan::testing::SettingsFiles;
using Label = kesto::SettingsValue<std::string>;

// Saves with a waiting change, over and over, until it is killed; one byte on
// the pipe after each save.
[[noreturn]] void SaveForever(SettingsFiles& files, int pipe)
{
    auto settings = files.Start();
    auto& repository = *settings->GetSettingsRepository();
    repository.EnableValidation();
    for (unsigned round = 0;; ++round) {
        repository.GetSettings().SetValue<std::string>("InstrumentLabel", "waiting " + std::to_string(round));
        repository.SaveSettings();
        const char done = 'x';
        if (write(pipe, &done, 1) != 1) {
            _exit(1);
        }
    }
}

bool IsTornOrUnreadable(const std::string& path)
{
    if (!std::filesystem::exists(path)) {
        return false;
    }
    std::ifstream in(path);
    Json::Value document;
    std::string errors;
    return !Json::parseFromStream(Json::CharReaderBuilder(), in, &document, &errors);
}

TEST(SettingsCrashTest, KilledSavesNeverApproveAWaitingValueTearAFileOrResetTheTree)
{
    SettingsFiles files;
    {
        // An approved value that must survive every kill.
        auto settings = files.Start();
        auto& repository = *settings->GetSettingsRepository();
        repository.GetSettings().SetValue<std::string>("Language", "de_CH");
        ASSERT_TRUE(repository.SaveSettings());
        kesto::testing::RunUntilIdle();
    }
    kesto::testing::LogCapture quiet;
    std::mt19937 random(18);
    int approved = 0;
    int torn = 0;
    int reset = 0;
    int waiting = 0;
    // A few tens of kills in the suite; scripts/settings-crash-loop.sh asks for
    // many more through the environment.
    const char* asked = std::getenv("KORVAN_SETTINGS_CRASH_KILLS");
    const int kKills = asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 24;
    for (int kill = 0; kill < kKills; ++kill) {
        int pipes[2];
        ASSERT_EQ(pipe(pipes), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipes[0]);
            SaveForever(files, pipes[1]);
        }
        close(pipes[1]);
        // Let it finish a random number of saves, then kill it somewhere inside
        // the next one (or its start-up).
        const int saves = static_cast<int>(random() % 3);
        bool alive = true;
        for (int i = 0; i < saves && alive; ++i) {
            pollfd ready{pipes[0], POLLIN, 0};
            char byte = 0;
            alive = poll(&ready, 1, 60000) == 1 && read(pipes[0], &byte, 1) == 1;
        }
        volatile unsigned spin = 0;
        for (unsigned i = random() % 200000; i > 0; --i) {
            spin = spin + 1;
        }
        ::kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        close(pipes[0]);
        ASSERT_TRUE(alive) << "the saving process stopped answering";

        for (const char* name : {SettingsFiles::kSettings, SettingsFiles::kValidation}) {
            torn += IsTornOrUnreadable(files.PathOf(name)) ? 1 : 0;
            torn += IsTornOrUnreadable(files.PathOf(name) + ".-1") ? 1 : 0;
        }
        auto settings = files.Start();
        auto& repository = *settings->GetSettingsRepository();
        const auto* label = repository.FindSetting<Label>("InstrumentLabel");
        if (label->GetValidatedValue() != "") {
            ++approved;
        }
        waiting += label->HasUnvalidatedChange() ? 1 : 0;
        if (repository.GetSettings().GetValue<std::string>("Language") != "de_CH") {
            ++reset;
        }
        kesto::testing::RunUntilIdle();
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(files.PathOf("")))) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.size() > 7 && name[name.size() - 7] == '.' && name.find(".json.") != std::string::npos &&
                         name.substr(name.size() - 3) != ".-1")
                << "leftover " << name;
        }
    }
    std::printf("kills %d: approved %d, torn %d, reset %d, waiting %d\n", kKills, approved, torn, reset, waiting);
    EXPECT_EQ(approved, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(reset, 0);
    EXPECT_GT(waiting, 0);  // the loop did reach the saves
}

TEST(SettingsCrashTest, AFileCaughtBetweenTheRenamesOfASaveLoadsFromItsBackup)
{
    // A kill after a file was moved to its backup and before the new one took
    // its place leaves only the backup.
    for (const char* name : {SettingsFiles::kValidation, SettingsFiles::kSettings}) {
        SCOPED_TRACE(name);
        SettingsFiles files;
        {
            auto settings = files.Start();
            auto& repository = *settings->GetSettingsRepository();
            repository.GetSettings().SetValue<std::string>("Language", "de_CH");
            repository.EnableValidation();
            repository.GetSettings().SetValue<std::string>("InstrumentLabel", "waiting");
            ASSERT_TRUE(repository.SaveSettings());
            kesto::testing::RunUntilIdle();
        }
        std::filesystem::rename(files.PathOf(name), files.PathOf(name) + ".-1");

        auto settings = files.Start();
        auto& repository = *settings->GetSettingsRepository();
        const auto* label = repository.FindSetting<Label>("InstrumentLabel");
        EXPECT_EQ(label->GetValidatedValue(), "");
        EXPECT_TRUE(label->HasUnvalidatedChange());
        EXPECT_EQ(repository.GetSettings().GetValue<std::string>("Language"), "de_CH");
        kesto::testing::RunUntilIdle();
    }
}

// The label and the language saved as changes that wait, then the validation
// file and its backup deleted by hand.
void DeleteTheValidationFileOfWaitingChanges(SettingsFiles& files)
{
    {
        auto settings = files.Start();
        auto& repository = *settings->GetSettingsRepository();
        repository.EnableValidation();
        repository.GetSettings().SetValue<std::string>("InstrumentLabel", "waiting");
        repository.GetSettings().SetValue<std::string>("Language", "de_CH");
        ASSERT_TRUE(repository.SaveSettings());
        kesto::testing::RunUntilIdle();
    }
    std::filesystem::remove(files.PathOf(SettingsFiles::kValidation));
    std::filesystem::remove(files.PathOf(SettingsFiles::kValidation) + ".-1");
}

TEST(SettingsCrashTest, AValidationFileDeletedByHandLeavesTheChangedSettingsWaiting)
{
    SettingsFiles files;
    DeleteTheValidationFileOfWaitingChanges(files);

    kesto::testing::LogCapture log;
    auto settings = files.Start();
    auto& repository = *settings->GetSettingsRepository();
    const auto* label = repository.FindSetting<Label>("InstrumentLabel");
    EXPECT_EQ(label->GetValue(), "waiting");
    EXPECT_TRUE(label->HasUnvalidatedChange());
    EXPECT_EQ(label->GetValidatedValue(), "");
    EXPECT_TRUE(repository.RejectSettingsChange({}, "admin", korvan::testing::AdministratorApproval()));
    EXPECT_EQ(repository.GetSettings().GetValue<std::string>("InstrumentLabel"), "");
    kesto::testing::RunUntilIdle();
}

// Until a validation file covers the values file again, a save cut short
// between the two files (here the medium has room for the validation file
// alone) leaves every value that waited waiting: none stands approved,
// also the one a rejection had taken back.
TEST(SettingsCrashTest, ASaveCutShortOverAMissingValidationFileApprovesNothing)
{
    SettingsFiles files;
    DeleteTheValidationFileOfWaitingChanges(files);
    kesto::testing::LogCapture log;
    {
        auto settings = files.Start();
        auto& repository = *settings->GetSettingsRepository();
        kesto::testing::FullMedium full(1000);
        ASSERT_TRUE(full.IsActive());
        EXPECT_FALSE(
            repository.RejectSettingsChange({"InstrumentLabel"}, "admin", korvan::testing::AdministratorApproval()));
    }
    kesto::testing::RunUntilIdle();
    auto settings = files.Start();
    const auto* label = settings->GetSettingsRepository()->FindSetting<Label>("InstrumentLabel");
    EXPECT_EQ(label->GetValue(), "waiting");
    EXPECT_EQ(label->GetValidatedValue(), "");
    kesto::testing::RunUntilIdle();
}

// The medium refuses every write of the validation file and its backup.
int RefuseTheValidationFile(kesto::FileCall, const char* path)
{
    return std::string(path).find(SettingsFiles::kValidation) != std::string::npos ? ENOSPC : 0;
}

// With no validation file on the medium, a decision whose validation file
// cannot be written is not carried out: the next start finds what was before.
TEST(SettingsCrashTest, ADecisionWhoseValidationFileCannotBeWrittenChangesNeitherFile)
{
    SettingsFiles files;
    DeleteTheValidationFileOfWaitingChanges(files);
    kesto::testing::LogCapture log;
    {
        auto settings = files.Start();
        auto& repository = *settings->GetSettingsRepository();
        const Json::Value valuesBefore = files.Read(SettingsFiles::kSettings);
        kesto::SetFileCallHook(&RefuseTheValidationFile);
        const bool rejected =
            repository.RejectSettingsChange({"InstrumentLabel"}, "admin", korvan::testing::AdministratorApproval());
        const bool accepted =
            repository.AcceptSettingsChange({"Language"}, "admin", korvan::testing::AdministratorApproval());
        kesto::SetFileCallHook(nullptr);
        EXPECT_FALSE(rejected);
        EXPECT_FALSE(accepted);
        EXPECT_EQ(files.Read(SettingsFiles::kSettings), valuesBefore);
        EXPECT_FALSE(files.Exists(SettingsFiles::kValidation));
    }
    kesto::testing::RunUntilIdle();
    auto settings = files.Start();
    auto& repository = *settings->GetSettingsRepository();
    const auto* label = repository.FindSetting<Label>("InstrumentLabel");
    EXPECT_EQ(label->GetValue(), "waiting");
    EXPECT_EQ(label->GetValidatedValue(), "");
    const auto* language = repository.FindSetting<Label>("Language");
    EXPECT_EQ(language->GetValue(), "de_CH");
    EXPECT_EQ(language->GetValidatedValue(), "en_US");
    kesto::testing::RunUntilIdle();
}

TEST(SettingsCrashTest, ADecisionWhoseSaveFailsIsReportedAndLinksAreNotFollowedOut)
{
    SettingsFiles files;
    {
        auto settings = files.Start();
        auto& repository = *settings->GetSettingsRepository();
        repository.EnableValidation();
        repository.GetSettings().SetValue<std::string>("InstrumentLabel", "waiting");
        ASSERT_TRUE(repository.SaveSettings());
        // A directory in the file's place: the save cannot replace it.
        std::filesystem::remove(files.PathOf(SettingsFiles::kSettings));
        std::filesystem::create_directories(files.PathOf(SettingsFiles::kSettings) + "/blocked");
        EXPECT_FALSE(repository.AcceptSettingsChange({}, "admin", korvan::testing::AdministratorApproval()));
        EXPECT_FALSE(repository.RejectSettingsChange({}, "admin", korvan::testing::AdministratorApproval()));
        kesto::testing::RunUntilIdle();
    }
    std::filesystem::remove_all(files.PathOf(SettingsFiles::kSettings));

    // A link in place of a settings file that points out of the directory is not read.
    const std::string outside = files.PathOf("../outside.json");
    std::ofstream(outside) << R"({"Settings": {"Language": "fr_CH"}})";
    std::filesystem::create_symlink(outside, files.PathOf(SettingsFiles::kSettings));
    kesto::testing::LogCapture log;
    auto settings = files.Start();
    EXPECT_EQ(settings->GetSettingsRepository()->GetSettings().GetValue<std::string>("Language"), "en_US");
    kesto::testing::RunUntilIdle();
}

TEST(SettingsCrashTest, NoOldSecretOutlivesADurableSave)
{
    SettingsFiles files;
    for (const char* password : {"first secret", "second secret", "third secret"}) {
        auto settings = files.Start();
        auto& repository = *settings->GetSettingsRepository();
        repository.GetSecretSettings().SetValue("ActiveDirectory", kesto::SecretActiveDirectory{password});
        ASSERT_TRUE(repository.SaveSecretSettings());
        kesto::testing::RunUntilIdle();
        EXPECT_FALSE(files.Exists(std::string(SettingsFiles::kSecret) + ".-1")) << password;
    }
}

}  // namespace
