#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "kesto-utils/CommandRunner.h"
#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"

namespace korvan::testing {

// What the approval route hands the repository for a system administrator
// who gave the password again.
inline SettingsRepository::Grant AdministratorApproval()
{
    return SettingsRepository::Grant::Approval(kesto::UserType::kSysAdmin, true);
}

// Runs commands for real and counts, at each run of zip, whether the archive's
// final name already exists: an archive built in place would show it early.
class WatchingZipRunner : public kesto::CommandRunner {
public:
    explicit WatchingZipRunner(std::string destination) : destination_(std::move(destination)) {}
    std::optional<kesto::ProgramResult> Run(const std::vector<std::string>& argv,
                                            const std::optional<std::string>& input) override
    {
        if (!argv.empty() && argv[0] == "zip") {
            ++zipRuns;
            finalNameSeen += std::filesystem::exists(destination_) ? 1 : 0;
        }
        return CommandRunner::Run(argv, input);
    }

    int zipRuns = 0;
    int finalNameSeen = 0;

private:
    std::string destination_;
};

// The instrument's settings files in a private configuration directory, opened
// through the real file repository; Start makes a fresh facade as a program start
// does.
class SettingsFiles {
public:
    static constexpr const char* kSettings = "instrument-settings.json";
    static constexpr const char* kValidation = "instrument-settings-validation.json";
    static constexpr const char* kSecret = "instrument-secret-settings.json";
    static constexpr const char* kSecretValidation = "instrument-secret-settings-validation.json";

    SettingsFiles() { std::filesystem::create_directories(dir_.Path() / "config"); }

    std::shared_ptr<Settings> Start(std::shared_ptr<kesto::InactivityTimer> timer = nullptr)
    {
        locator_ = std::make_shared<FileLocator>(FileLocator::Paths{dir_ / "config", dir_.Path().string(), ""});
        files_ = std::make_shared<FileRepository>(locator_, nullptr, nullptr);
        return std::make_shared<Settings>(loop_, files_->GetJsonFile(kSettings, false),
                                          files_->GetJsonFile(kValidation, false), files_->GetJsonFile(kSecret, false),
                                          files_->GetJsonFile(kSecretValidation, false), audit_, std::move(timer));
    }

    std::string PathOf(const std::string& name) const { return dir_ / ("config/" + name); }
    // The repository of the last Start.
    std::shared_ptr<FileRepository> Repository() const { return files_; }
    bool Exists(const std::string& name) const { return std::filesystem::exists(PathOf(name)); }
    void Write(const std::string& name, const std::string& text) const { dir_.WriteFile("config/" + name, text); }

    // The file's JSON document; null when it is missing.
    Json::Value Read(const std::string& name) const
    {
        Json::Value document;
        if (!Exists(name)) {
            return document;
        }
        std::string errors;
        std::istringstream in(dir_.ReadFile("config/" + name));
        Json::parseFromStream(Json::CharReaderBuilder(), in, &document, &errors);
        return document;
    }

    // The document without the members that tie a values file to its validation file.
    Json::Value ReadSettings(const std::string& name) const
    {
        Json::Value document = Read(name);
        if (document.isObject()) {
            for (const char* stamp : {"Generation", "ChangesWaiting", "Generations"}) {
                document.removeMember(stamp);
            }
        }
        return document;
    }

    std::shared_ptr<kesto::glib::Mainloop> loop_ = std::make_shared<kesto::glib::Mainloop>();
    std::shared_ptr<report::RecordingAudittrailWriter> audit_ = std::make_shared<report::RecordingAudittrailWriter>();

private:
    kesto::testing::TempDir dir_;
    std::shared_ptr<FileLocator> locator_;
    std::shared_ptr<FileRepository> files_;
};

}  // namespace korvan::testing
