#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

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
