#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <json/value.h>

#include "kesto-utils/Log.h"
#include "korvan-logic/IFileRepository.h"
#include "korvan-logic/settings/Archiver.h"

// What the archiver's backups and its restores share: the names of the
// members, and the private directory each operation works in.
namespace korvan {
namespace archiver {

inline constexpr char kSettingsFile[] = "instrument-settings.json";
inline constexpr char kSettingsValidationFile[] = "instrument-settings-validation.json";
inline constexpr char kVersionsFile[] = "instrument-versions.json";
inline constexpr char kLocalUserList[] = "local-user-list.json";
inline constexpr char kWorkFolder[] = "archiver";

// The settings file of a backup is the values file with its validation twin's
// document beside "Settings", so that a restore brings back what was approved
// and what waited. Readers that know only "Settings" take the values alone.
inline constexpr char kApprovedSideMember[] = "Validation";

// The backup's settings file made of the stored values file and the stored
// twin (none when it was never written); the values file as it is when either
// does not read as JSON.
std::string WithApprovedSide(const std::string& values, const std::optional<std::string>& validation);

// The approved values of the changes the backup's settings file holds waiting
// (JSON null when nothing waits); none for a backup without the twin, or whose
// twin was not saved with its values.
std::optional<Json::Value> ApprovedSideOf(const Json::Value& document);

}  // namespace archiver

// A directory of one operation, readable by the owner only, removed with
// everything in it at the end.
class Archiver::WorkDirectory {
public:
    explicit WorkDirectory(IFileRepository& files)
    {
        const auto base = files.GetTemporaryPath(archiver::kWorkFolder);
        if (!base) {
            return;
        }
        std::string pattern = *base + (base->ends_with("/") ? "" : "/") + "operation-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        } else {
            LOG(ERROR) << "Unable to create a working directory in " << *base << ": " << std::strerror(errno);
        }
    }
    ~WorkDirectory()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;

    bool IsValid() const { return !path_.empty(); }
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    std::string Parent() const { return std::filesystem::path(path_).parent_path().string(); }

private:
    std::string path_;
};

}  // namespace korvan
