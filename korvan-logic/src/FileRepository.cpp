#include "korvan-logic/FileRepository.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <sys/stat.h>

#include "kesto-utils/Log.h"

namespace korvan {

FileRepository::FileRepository(std::shared_ptr<IFileLocator> locator,
                               std::shared_ptr<kesto::IReportWriter> reportWriter, kesto::IFileSystemSync* sync) :
    locator_(std::move(locator)), reportWriter_(std::move(reportWriter)), sync_(sync)
{
}

bool FileRepository::HoldsSecrets(const std::string& name)
{
    static constexpr std::array<std::string_view, 3> kSecretFiles{
        "instrument-device-keys.json",
        "instrument-secret-settings.json",
        "instrument-secret-settings-validation.json",
    };
    for (const auto secret : kSecretFiles) {
        if (name == secret) {
            return true;
        }
    }
    return false;
}

bool FileRepository::StopsTheStart(const std::string& name)
{
    // No users reads as an open instrument, a new key pair as another
    // instrument, default settings or components as records of a set-up that
    // was never made.
    static constexpr std::array<std::string_view, 7> kGuardedFiles{
        "local-user-list.json",
        "instrument-device-keys.json",
        "instrument-settings.json",
        "instrument-settings-validation.json",
        "instrument-secret-settings.json",
        "instrument-secret-settings-validation.json",
        "instrument-components.json",
    };
    return std::find(kGuardedFiles.begin(), kGuardedFiles.end(), name) != kGuardedFiles.end();
}

std::shared_ptr<kesto::JsonFile> FileRepository::NewFile() const
{
    return std::make_shared<kesto::JsonFile>(reportWriter_.get(), sync_);
}

std::shared_ptr<kesto::JsonFile> FileRepository::GetJsonFile(const std::string& name, bool quiet,
                                                             kesto::JsonFile::ShapeCheck shape)
{
    if (const auto known = files_.find(name); known != files_.end()) {
        return known->second;
    }
    quiet = quiet || HoldsSecrets(name);
    auto file = NewFile();
    // Every file of the instrument holds an object (or nothing yet): a list, a
    // number or a text in its place is damage, whoever asks for it.
    file->SetShapeCheck(shape ? std::move(shape) : kesto::JsonFile::ShapeCheck(&kesto::JsonFile::RequireObjectOrNull));
    const auto load = [&file, quiet](const std::string& path) {
        return !path.empty() && file->TryInitializationWith(path, quiet) == kesto::kNoError;
    };
    // Whatever stands under the file's name in the writable directory, or under
    // its backup's, is the one to load: a file caught between the two renames
    // of a save has only its backup, and a link, FIFO or directory in its place
    // is damage to be seen, not a file that does not exist yet.
    std::string path = locator_->GetFilePath(name);
    if (name != kApplicationConfigurationFile) {
        const std::string writable = locator_->GetWritableFilePath(name);
        struct stat status {};
        if (!writable.empty() && path != writable &&
            (lstat(writable.c_str(), &status) == 0 ||
             lstat((writable + kesto::JsonFile::kBackupSuffix).c_str(), &status) == 0)) {
            path = writable;
        }
    }
    if (!load(path)) {
        const std::string factoryCopy = locator_->GetReadOnlyFilePath(name);
        if (!load(factoryCopy)) {
            // A file that does not exist yet is normal on a fresh instrument (a
            // line for the log file only); one that exists but cannot be read is not.
            if (path.empty() && factoryCopy.empty()) {
                LOG(DEBUG) << "Unable to open file: " << name << " <- using default values";
            } else {
                LOG(ERROR) << "Unable to open file: " << name << " <- using default values";
            }
        }
    }
    if (file->IsDamaged() && StopsTheStart(name)) {
        damaged_.push_back(name);
    } else if (file->IsDamaged()) {
        // A cache or a derived state: its loss falsifies nothing, and the rows
        // of the failed loads name it.
        LOG(ERROR) << name << " and its backup are damaged <- using default values; the next save replaces them";
        file->GiveUpDamaged();
    }
    if (name != kApplicationConfigurationFile) {
        file->SetWritableFile(locator_->GetWritableFilePath(name));
        if (StopsTheStart(name)) {
            file->SetChangeJournal(journal_);
        }
        // A file taken from its backup is put back whole at once, so the next
        // start does not meet the same damage (and report it again).
        if (file->LoadedFromBackup() && !file->IsDamaged() && file->Write()) {
            LOG(WARNING) << name << " was restored from its backup";
        }
    }
    files_.emplace(name, file);
    return file;
}

std::vector<std::string> FileRepository::GetDamagedFiles() const
{
    return damaged_;
}

std::string FileRepository::GetDamagedFilesText() const
{
    std::string text;
    for (const auto& name : damaged_) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

std::shared_ptr<kesto::JsonFile> FileRepository::GetResourceJsonFile(const std::string& name, bool quiet)
{
    if (const auto known = files_.find(name); known != files_.end()) {
        return known->second;
    }
    auto file = NewFile();
    const std::string path = GetResourceFilePath(name);
    // A resource that is not installed is normal (the locator has said so once);
    // one that exists but cannot be read is not.
    if (path.empty()) {
        LOG(INFO) << "Unable to open resource file: " << name << " <- using default values";
    } else if (file->TryInitializationWith(path, quiet || HoldsSecrets(name)) != kesto::kNoError) {
        LOG(ERROR) << "Unable to open resource file: " << name << " <- using default values";
    }
    files_.emplace(name, file);
    return file;
}

std::shared_ptr<kesto::JsonFile> FileRepository::CreateTemporaryJsonFile(const std::string& name)
{
    auto file = NewFile();
    file->SetWritableFile(locator_->GetTemporaryFilePath(name));
    return file;
}

std::string FileRepository::GetFilePath(const std::string& name)
{
    return locator_->GetFilePath(name);
}

std::string FileRepository::GetDirectoryPath(const std::string& name)
{
    std::string path = locator_->GetFilePath(name);
    const auto slash = path.rfind('/');
    if (slash != std::string::npos) {
        path.resize(slash);
    }
    return path;
}

std::string FileRepository::GetResourceFilePath(const std::string& name)
{
    // The locator's own resource look-up never reaches configuration files (it
    // serves the web pages); components asking here may also take a search-path file.
    std::string path = locator_->GetResourceFilePath(name);
    return path.empty() ? locator_->GetFilePath(name) : path;
}

std::optional<std::string> FileRepository::GetTemporaryPath(const std::string& subdirectory)
{
    return locator_->GetTemporaryPath(subdirectory);
}

}  // namespace korvan
