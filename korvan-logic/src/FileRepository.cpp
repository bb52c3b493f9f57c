#include "korvan-logic/FileRepository.h"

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

std::shared_ptr<kesto::JsonFile> FileRepository::NewFile() const
{
    return std::make_shared<kesto::JsonFile>(reportWriter_.get(), sync_);
}

std::shared_ptr<kesto::JsonFile> FileRepository::GetJsonFile(const std::string& name, bool quiet)
{
    if (const auto known = files_.find(name); known != files_.end()) {
        return known->second;
    }
    quiet = quiet || HoldsSecrets(name);
    auto file = NewFile();
    const auto load = [&file, quiet](const std::string& path) {
        return !path.empty() && file->TryInitializationWith(path, quiet) == kesto::kNoError;
    };
    // A file missing from the writable directory may have been caught between
    // the two renames of a save: its backup beside it is then the one to load.
    std::string path = locator_->GetFilePath(name);
    if (path.empty() && name != kApplicationConfigurationFile) {
        const std::string writable = locator_->GetWritableFilePath(name);
        struct stat status {};
        if (!writable.empty() && lstat((writable + kesto::JsonFile::kBackupSuffix).c_str(), &status) == 0) {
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
    if (name != kApplicationConfigurationFile) {
        file->SetWritableFile(locator_->GetWritableFilePath(name));
    }
    files_.emplace(name, file);
    return file;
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
