#include "korvan-logic/FileLocator.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "kesto-utils/FileUtils.h"
#include "kesto-utils/Log.h"

namespace korvan {
namespace {

namespace fs = std::filesystem;

// A file that is found is the file itself: a symbolic link is never an
// answer, since a reader that opens the path follows it and an archiver
// stores whatever it points to (a link planted among the configuration files
// would carry an outside file into a signed dump).
bool ExistsAndIsNoLink(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode);
}

bool IsLink(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string WithSlash(std::string path)
{
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path;
}

// The path with a closing slash when it names an existing directory; an empty
// path is none, a missing directory is logged as kind.
std::optional<std::string> ExistingDirectory(const std::string& path, const char* kind)
{
    if (path.empty()) {
        return std::nullopt;
    }
    std::string directory = WithSlash(path);
    if (!FileLocator::IsPlainDirectory(directory)) {
        // Packaged directories are absent on development machines: worth a line,
        // not an error.
        LOG(INFO) << kind << ": " << directory << " does not exist!";
        return std::nullopt;
    }
    return directory;
}

// Names are relative and stay inside the directory they are joined to.
bool IsSafeNameOrLog(const std::string& name)
{
    if (kesto::IsConfinedRelativePath(name)) {
        return true;
    }
    LOG(ERROR) << "Refused file name: " << name;
    return false;
}

// Whether joined, once links are resolved, still lies in directory. With
// resolveLast false only the directory part of joined is resolved, so a link
// kept in the directory itself (such as a time-zone link) stays usable.
bool StaysUnder(const std::string& directory, const std::string& joined, bool resolveLast)
{
    std::error_code error;
    const fs::path base = fs::canonical(directory, error);
    if (error) {
        return false;
    }
    fs::path target(joined);
    if (!resolveLast) {
        target = target.parent_path();
    }
    target = fs::canonical(target, error);
    if (error) {
        return false;
    }
    const fs::path relative = target.lexically_relative(base);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

bool FileLocator::IsPlainDirectory(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

FileLocator::FileLocator() : FileLocator(Paths{}) {}

FileLocator::FileLocator(const Paths& paths) :
    localePath_(paths.locale), temporaryBase_(WithSlash(paths.temporaryBase))
{
    SetConfigurationPath(paths.configuration);
}

FileLocator::~FileLocator()
{
    RemovePrivateTemporaryDirectory();
}

void FileLocator::SetLocalePath(const std::string& path)
{
    if (!IsPlainDirectory(path)) {
        LOG(ERROR) << "Unable to set Locale Path: " << path << " <- it does not exist!";
        return;
    }
    localePath_ = path;
    LOG(TRACE) << "Set Locale Path to: " << path;
}

void FileLocator::SetTemporaryPath(const std::string& path)
{
    if (!IsPlainDirectory(path)) {
        LOG(ERROR) << "Unable to set Temp Path: " << path << " <- it does not exist!";
        return;
    }
    RemovePrivateTemporaryDirectory();
    temporaryBase_ = WithSlash(path);
}

void FileLocator::SetConfigurationPath(const std::string& path)
{
    searchPaths_.erase(std::remove_if(searchPaths_.begin(), searchPaths_.end(),
                                      [](const SearchPath& entry) { return entry.writable; }),
                       searchPaths_.end());
    const auto existing = ExistingDirectory(path, "Search Path");
    if (!existing) {
        return;
    }
    const std::string& directory = *existing;
    const bool writable = access(directory.c_str(), W_OK) == 0;
    LOG(TRACE) << "Added Search Path: " << directory << " (writable: " << (writable ? 1 : 0) << ")";
    // Without write permission it is one more read-only path.
    searchPaths_.insert(writable ? searchPaths_.begin() : searchPaths_.end(), SearchPath{directory, writable});
}

void FileLocator::AddSearchPath(const std::string& path)
{
    const auto existing = ExistingDirectory(path, "Search Path");
    if (!existing) {
        return;
    }
    const std::string& directory = *existing;
    // Only the configuration directory is written to; every added path is read-only,
    // so a file planted there can never take the place of the instrument's own.
    LOG(TRACE) << "Added Search Path: " << directory << " (writable: " << 0 << ")";
    searchPaths_.push_back(SearchPath{directory, false});
}

void FileLocator::AddResourcePath(const std::string& path)
{
    const auto existing = ExistingDirectory(path, "Resource Path");
    if (!existing) {
        return;
    }
    const std::string& directory = *existing;
    LOG(TRACE) << "Added Resource Path: " << directory;
    resourcePaths_.push_back(directory);
}

void FileLocator::ClearSearchPaths()
{
    searchPaths_.clear();
    LOG(TRACE) << "Removed all search Paths";
}

bool FileLocator::FindInSearchPaths(const std::string& name, bool writable, Found& found) const
{
    for (const auto& entry : searchPaths_) {
        if (entry.writable != writable) {
            continue;
        }
        const std::string path = entry.directory + name;
        if (ExistsAndIsNoLink(path) && StaysUnder(entry.directory, path, false)) {
            found = Found{path, writable};
            return true;
        }
    }
    return false;
}

bool FileLocator::FindFile(const std::string& name)
{
    if (name.empty() || !IsSafeNameOrLog(name)) {
        return false;
    }
    if (const auto cached = foundFiles_.find(name); cached != foundFiles_.end()) {
        // A remembered file may have been replaced by a link since.
        if (!IsLink(cached->second.path)) {
            return true;
        }
        foundFiles_.erase(cached);
    }
    Found found;
    if (FindInSearchPaths(name, true, found)) {
        LOG(TRACE) << "Found File: " << found.path;
        foundFiles_[name] = found;
        return true;
    }
    if (FindInSearchPaths(name, false, found)) {
        LOG(TRACE) << "Found File: " << found.path << "(Read Only)";
        foundFiles_[name] = found;
        return true;
    }
    // Many files (settings, records, keys) do not exist until they are first
    // written: that is no error, and it is said once.
    if (reportedMissing_.insert(name).second) {
        LOG(DEBUG) << "Unable to find File: " << name;
    }
    return false;
}

std::string FileLocator::GetFilePath(const std::string& name)
{
    return FindFile(name) ? foundFiles_[name].path : std::string();
}

std::string FileLocator::GetReadOnlyFilePath(const std::string& name)
{
    if (FindFile(name) && !foundFiles_[name].writable) {
        return foundFiles_[name].path;
    }
    Found found;
    if (kesto::IsConfinedRelativePath(name) && FindInSearchPaths(name, false, found)) {
        LOG(TRACE) << "Found File: " << found.path << "(Read Only)";
        foundFiles_[name] = found;
        return found.path;
    }
    return {};
}

std::string FileLocator::GetWritableFilePath(const std::string& name)
{
    if (name.empty() || !IsSafeNameOrLog(name)) {
        return {};
    }
    if (FindFile(name) && foundFiles_[name].writable) {
        return foundFiles_[name].path;
    }
    const std::string directory = GetWritableSearchPath();
    if (directory.empty()) {
        return {};
    }
    const std::string path = directory + name;
    if (!StaysUnder(directory, path, false)) {
        LOG(ERROR) << "Refused file name: " << name;
        return {};
    }
    foundFiles_[name] = Found{path, true};
    LOG(TRACE) << "Using writable File: " << path;
    return path;
}

const std::string& FileLocator::PrivateTemporaryDirectory()
{
    if (privateTemporary_.empty()) {
        std::string pattern = temporaryBase_ + "korvan-app.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            LOG(ERROR) << "Failed to create path: " << pattern;
        } else {
            privateTemporary_ = pattern + "/";
            LOG(DEBUG) << "Private temporary directory: " << privateTemporary_;
        }
    }
    return privateTemporary_;
}

bool FileLocator::UseWorkingDirectory(const std::string& path)
{
    if (path.empty() || path.find('\0') != std::string::npos) {
        return false;
    }
    const std::string directory = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        LOG(ERROR) << "Failed to create path: " << directory;
        return false;
    }
    // In a shared base such as /tmp anybody may have made the name first.
    struct stat info {};
    if (lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & 077) != 0) {
        LOG(ERROR) << "Refused working directory " << directory << ": not a private directory of this user";
        return false;
    }
    // Whatever is here was left by a run that ended without cleaning up (a
    // crash, a power cut): exports, uploads, archives under construction.
    std::size_t removed = 0;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        removed += static_cast<std::size_t>(fs::remove_all(it->path(), ignored));
    }
    if (removed > 0) {
        LOG(WARNING) << "Removed " << removed << " files an earlier run left in " << directory;
    }
    RemovePrivateTemporaryDirectory();
    privateTemporary_ = directory + "/";
    LOG(DEBUG) << "Private temporary directory: " << privateTemporary_;
    return true;
}

void FileLocator::RemovePrivateTemporaryDirectory()
{
    if (!privateTemporary_.empty()) {
        std::error_code ignored;
        fs::remove_all(privateTemporary_, ignored);
        privateTemporary_.clear();
    }
}

std::string FileLocator::GetTemporaryFilePath(const std::string& name)
{
    if (!IsSafeNameOrLog(name)) {
        return {};
    }
    const std::string& directory = PrivateTemporaryDirectory();
    return directory.empty() ? std::string() : directory + name;
}

std::optional<std::string> FileLocator::GetTemporaryPath(const std::string& subdirectory)
{
    if (!IsSafeNameOrLog(subdirectory)) {
        return std::nullopt;
    }
    const std::string& directory = PrivateTemporaryDirectory();
    if (directory.empty()) {
        return std::nullopt;
    }
    const std::string path = directory + subdirectory;
    if (!IsPlainDirectory(path)) {
        LOG(WARNING) << "Path " << path << " does not exist! <- trying to creat it";
        std::error_code ignored;
        fs::create_directories(path, ignored);
        if (!IsPlainDirectory(path) || !StaysUnder(directory, path, true)) {
            LOG(ERROR) << "Failed to create path: " << path;
            return std::nullopt;
        }
    }
    return WithSlash(path);
}

std::string FileLocator::GetResourceFilePath(const std::string& name)
{
    if (name.empty() || !IsSafeNameOrLog(name)) {
        return {};
    }
    if (const auto cached = foundResources_.find(name); cached != foundResources_.end()) {
        if (!IsLink(cached->second)) {
            return cached->second;
        }
        foundResources_.erase(cached);
    }
    for (const auto& directory : resourcePaths_) {
        const std::string path = directory + name;
        if (ExistsAndIsNoLink(path) && StaysUnder(directory, path, true)) {
            LOG(TRACE) << "Found Resource File: " << path;
            foundResources_[name] = path;
            return path;
        }
    }
    LOG(DEBUG) << "Unable to find Resource File: " << name;
    return {};
}

std::string FileLocator::GetResourcePath(const std::string& subdirectory) const
{
    if (!IsSafeNameOrLog(subdirectory)) {
        return {};
    }
    for (const auto& directory : resourcePaths_) {
        const std::string path = directory + subdirectory;
        if (IsPlainDirectory(path) && StaysUnder(directory, path, true)) {
            LOG(TRACE) << "Found Resource Path: " << path;
            return path;
        }
    }
    return {};
}

std::string FileLocator::GetWritableSearchPath()
{
    for (const auto& entry : searchPaths_) {
        if (entry.writable) {
            return entry.directory;
        }
    }
    return {};
}

}  // namespace korvan
