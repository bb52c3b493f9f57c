/*
 * Stores Wi-Fi secrets on disk so that other users cannot read them and a reader finds either the
 * old or the new content. One function prepares the directory; the other writes a temporary file
 * beside the target and renames it over the target. WritePrivateFile does not create the
 * directory, so it has to exist beforehand. Failures are logged with the system's error text and
 * returned as false.
 */
#include "WifiPrivateFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kesto-utils/Log.h"

namespace kesto::wifi {

namespace {

// A bare file name has no parent and gives ".", so "a.conf" is handled in the current directory
// and "wifi/a.conf" in "wifi".
std::string DirectoryOf(const std::string& path)
{
    const auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        // write may accept only part of the data, so the loop goes on with the rest; an
        // interrupted call is simply repeated.
        const ssize_t written = write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace

bool EnsurePrivateDirectory(const std::string& directory)
{
    // Only the last path component is created, so a missing parent is an error. EEXIST says
    // nothing about what is there, hence the examination that follows.
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        LOG(ERROR) << "Cannot create private directory " << directory << ": " << std::strerror(errno);
        return false;
    }
    struct stat info {};
    // lstat looks at the entry itself; stat would follow a link and report the directory behind
    // it.
    if (lstat(directory.c_str(), &info) != 0) {
        LOG(ERROR) << "Cannot examine private directory " << directory << ": " << std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        LOG(ERROR) << "Refusing directory that is not a private directory of this user: " << directory;
        return false;
    }
    if ((info.st_mode & 0777) != 0700 && chmod(directory.c_str(), 0700) != 0) {
        LOG(ERROR) << "Cannot restrict access to directory " << directory << ": " << std::strerror(errno);
        return false;
    }
    return true;
}

bool WritePrivateFile(const std::string& path, std::string_view data)
{
    const std::string directory = DirectoryOf(path);
    std::string pattern = (std::filesystem::path(directory) / ".wifi-XXXXXX").string();
    // mkostemp replaces the X characters in place, so it needs a writable, zero-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp creates the file exclusively (never through a link) with mode 0600.
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        LOG(ERROR) << "Unable to open file " << path << ": " << std::strerror(errno);
        return false;
    }
    const std::string temporary(name.data());
    // The data is flushed before the rename, otherwise a power loss could leave the new name on
    // incomplete content. errno is saved at once because close may change it.
    bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, data) && fsync(fd) == 0;
    int writeError = errno;
    // An error from close counts only when all went well so far, so the first failure is the one
    // logged.
    if (close(fd) != 0 && written) {
        written = false;
        writeError = errno;
    }
    if (!written) {
        LOG(ERROR) << "Unable to write file " << path << ": " << std::strerror(writeError);
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        LOG(ERROR) << "Unable to replace file " << path << ": " << std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    // Flushing the directory makes the rename itself last through a power loss. The new file is
    // already in place, so a failure here does not change the result.
    const int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

}  // namespace kesto::wifi
