/*
 * Replaces a file's content by writing a scratch file in the target's directory and renaming it
 * over the target. The order is Open, Write, Sync, Commit; a step that fails returns false and
 * leaves errno in error_. Until Commit succeeds, scratch_ names a file that Discard removes, on
 * destruction or on a new Open.
 */
#include "ReplacementFile.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kesto-utils/FileCalls.h"

namespace kesto::detail {

ReplacementFile::ReplacementFile(std::string target) : target_(std::move(target)) {}

ReplacementFile::~ReplacementFile()
{
    Discard();
}

bool ReplacementFile::Open()
{
    Discard();
    std::string pattern = target_ + kScratchInfix + "XXXXXX";
    if (PassFileCall(FileCall::kCreate, target_) != 0) {
        error_ = errno;
        return false;
    }
    fd_ = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
        error_ = errno;
        return false;
    }
    // mkostemp has replaced the X characters in pattern, so it now holds the real name.
    scratch_ = pattern;
    struct stat old {};
    if (stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        // mkostemp made it 0600; an existing file keeps its mode, minus access for others.
        fchmod(fd_, old.st_mode & (S_IRWXU | S_IRWXG));
    }
    return true;
}

bool ReplacementFile::Write(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    if (PassFileCall(FileCall::kAppend, scratch_) != 0) {
        error_ = errno;
        return false;
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    while (size > 0) {
        const ssize_t written = ::write(fd_, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_ = errno;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool ReplacementFile::Sync()
{
    if (PassFileCall(FileCall::kSync, scratch_) != 0 || fsync(fd_) != 0) {
        error_ = errno;
        return false;
    }
    return true;
}

bool ReplacementFile::Commit()
{
    // close can report a late write error, so it is checked before the target is replaced. fd_ is
    // cleared either way, or Discard would close the number a second time.
    if (close(fd_) != 0) {
        fd_ = -1;
        error_ = errno;
        return false;
    }
    fd_ = -1;
    if (PassFileCall(FileCall::kRename, target_) != 0 || rename(scratch_.c_str(), target_.c_str()) != 0) {
        error_ = errno;
        return false;
    }
    scratch_.clear();
    return true;
}

void ReplacementFile::Discard()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!scratch_.empty()) {
        unlink(scratch_.c_str());
        scratch_.clear();
    }
}

bool SyncDirectoryOf(const std::string& file)
{
    const auto slash = file.rfind('/');
    // "a/b" gives "a", "/b" gives "/" and "b" gives ".".
    const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    if (PassFileCall(FileCall::kSyncDirectory, directory) != 0) {
        return false;
    }
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

}  // namespace kesto::detail
