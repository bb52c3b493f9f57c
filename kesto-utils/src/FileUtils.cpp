/*
 * Reads and writes whole files. WriteToFile sends a regular, missing or linked file through a
 * ReplacementFile, whose Open, Write, Sync and Commit run in that order and stop at the first
 * failure; devices and pipes are written in place. Reading comes as a plain read to the end and as
 * a stricter one that takes only regular files up to a size limit. The remaining functions clear
 * the scratch files of interrupted replacements and check names for steps out of a directory. No
 * state is kept between calls.
 */
#include "kesto-utils/FileUtils.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ReplacementFile.h"
#include "kesto-utils/Log.h"

namespace kesto {
namespace {

void WriteBytes(const std::string& file, const char* data, std::size_t size)
{
    // Starts zeroed, so when lstat finds nothing the mode matches neither type test and the name
    // is written as a new file.
    struct stat existing {};
    if (lstat(file.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
        // A device or pipe cannot be replaced; it is written in place.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) {
            LOG(ERROR) << "Unable to open file " << file;
            return;
        }
        out.write(data, static_cast<std::streamsize>(size));
        return;
    }
    std::string target = file;
    if (S_ISLNK(existing.st_mode)) {
        // A link is kept: the file it points to gets the new content.
        if (char* resolved = realpath(file.c_str(), nullptr)) {
            target = resolved;
            free(resolved);
        }
    }
    detail::ReplacementFile replacement(target);
    if (!replacement.Open() || !replacement.Write(data, size) || !replacement.Sync() || !replacement.Commit()) {
        LOG(ERROR) << "Unable to open file " << file;
    }
}

template <typename Container>
std::optional<Container> ReadWhole(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        LOG(ERROR) << "Unable to open file " << file;
        return std::nullopt;
    }
    // Read to the end rather than trusting the size: files of /proc and /sys report 0.
    Container content;
    using Char = typename Container::value_type;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    content.assign(reinterpret_cast<const Char*>(text.data()), reinterpret_cast<const Char*>(text.data()) + text.size());
    return content;
}

}  // namespace

void WriteToFile(const std::string& file, const Binary& data)
{
    WriteBytes(file, reinterpret_cast<const char*>(data.data()), data.size());
}

void WriteToFile(const std::string& file, const std::string& text)
{
    WriteBytes(file, text.data(), text.size());
}

// Uses the name as given, with no look for a link or device first, and returns the outcome instead
// of logging it here.
bool ReplaceFileWhole(const std::string& file, const std::string& text)
{
    detail::ReplacementFile replacement(file);
    return replacement.Open() && replacement.Write(text.data(), text.size()) && replacement.Sync() &&
           replacement.Commit();
}

// False does not prove that the old content is still in place: the replacement may have succeeded
// and only the directory's sync failed.
bool ReplaceFileDurably(const std::string& file, const std::string& text)
{
    return ReplaceFileWhole(file, text) && detail::SyncDirectoryOf(file);
}

bool SyncDirectoryOf(const std::string& file)
{
    return detail::SyncDirectoryOf(file);
}

void RemoveScratchFilesOf(const std::string& file)
{
    // A write interrupted before its rename leaves its scratch file behind, which
    // may hold secrets and is never read again. Only that exact form is taken.
    const auto slash = file.rfind('/');
    // For example, "/etc/a.conf" is looked for in "/etc", "/a.conf" in "/" and a bare "a.conf" in
    // ".".
    const std::string path = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        return;
    }
    const std::string prefix = name + detail::kScratchInfix;
    while (const dirent* entry = readdir(directory)) {
        const std::string candidate = entry->d_name;
        // The length is compared first: past that test the name is known to be longer than the
        // prefix, which the iterator arithmetic below relies on.
        if (candidate.size() != prefix.size() + detail::kScratchUniqueLength ||
            candidate.compare(0, prefix.size(), prefix) != 0 ||
            !std::all_of(candidate.begin() + static_cast<std::ptrdiff_t>(prefix.size()), candidate.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
            continue;
        }
        struct stat status {};
        // Looked up relative to the open directory and without following links, so a link or
        // directory that has a matching name is left alone.
        if (fstatat(dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
            unlinkat(dirfd(directory), entry->d_name, 0) == 0) {
            LOG(INFO) << "Removed the leftover of an interrupted write: " << path << "/" << candidate;
        }
    }
    closedir(directory);
}

std::optional<Binary> ReadFileToBinary(const std::string& file)
{
    return ReadWhole<Binary>(file);
}

std::optional<std::string> ReadFileToString(const std::string& file)
{
    return ReadWhole<std::string>(file);
}

// An empty error means success, with the content in text; an empty file therefore differs from a
// failure only by error. The missing flag tells an absent path from the other reasons an open can
// fail.
RegularFileText ReadRegularFile(const std::string& file, std::size_t maxSize)
{
    RegularFileText result;
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, and O_NOFOLLOW makes a
    // link as the last component fail with ELOOP. The type is checked on the open descriptor, so
    // the file checked is the file read.
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        result.missing = errno == ENOENT;
        result.error = errno == ELOOP ? std::string("it is a symbolic link")
                                      : "it cannot be opened: " + std::string(std::strerror(errno));
        return result;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        result.error = "its type cannot be read: " + std::string(std::strerror(errno));
    } else if (S_ISDIR(status.st_mode)) {
        result.error = "it is a directory, not a regular file";
    } else if (S_ISFIFO(status.st_mode)) {
        result.error = "it is a FIFO, not a regular file";
    } else if (!S_ISREG(status.st_mode)) {
        result.error = "it is a device or socket, not a regular file";
    } else if (static_cast<unsigned long long>(status.st_size) > maxSize) {
        result.error = "it is larger than " + std::to_string(maxSize) + " bytes";
    }
    if (!result.error.empty()) {
        close(fd);
        return result;
    }
    std::string text;
    char buffer[65536];
    ssize_t count = 0;
    while ((count = read(fd, buffer, sizeof(buffer))) > 0 || (count < 0 && errno == EINTR)) {
        if (count > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
        }
        // Ends at the first chunk past the limit, so the text exceeds maxSize by at most one
        // buffer: with a limit of 100, a file that keeps growing costs at most 100 + 65536 bytes.
        if (text.size() > maxSize) {
            break;
        }
    }
    // Saved before close, which may change errno. After a break or at the end of the file count is
    // not negative, so no error is taken over.
    const int readError = count < 0 ? errno : 0;
    close(fd);
    if (readError != 0) {
        result.error = "it cannot be read: " + std::string(std::strerror(readError));
    } else if (text.size() > maxSize) {
        // Grown since fstat.
        result.error = "it is larger than " + std::to_string(maxSize) + " bytes";
    } else {
        result.text = std::move(text);
    }
    return result;
}

// Works on the text alone and looks nothing up. The empty name, empty components and "." pass; a
// leading slash or a component that is exactly ".." does not.
bool IsConfinedRelativePath(const std::string& name)
{
    if (!name.empty() && name.front() == '/') {
        return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        // With no further slash, find gives npos and min turns it into the name's length. For
        // "a/.." the components are [0, 1) "a" and [2, 4) "..", which is refused; "dir/" ends with
        // an empty one at 4, which passes.
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (name.compare(start, end - start, "..") == 0) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace kesto
