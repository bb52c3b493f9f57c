#include "kesto-utils/JsonFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

#include "ReplacementFile.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/JsonText.h"

namespace kesto {

JsonFile::JsonFile(IReportWriter* reportWriter, IFileSystemSync* sync) : reportWriter_(reportWriter), sync_(sync) {}

JsonFile::JsonFile(IReportWriter* reportWriter) : JsonFile(reportWriter, nullptr) {}

bool JsonFile::SplitFullPath(std::string full, std::string& name, std::string& path)
{
    const auto slash = full.rfind('/');
    if (slash == std::string::npos) {
        name = full;
        path = ".";
        LOG(ERROR) << "Unable to split the path: " << full << " into path (" << path << ") and name (" << name << ")";
        return false;
    }
    name = full.substr(slash + 1);
    path = full.substr(0, slash);
    LOG(DEBUG) << "Splitting full path into path (" << path << ") and name (" << name << ")";
    return true;
}

std::string JsonFile::RequireObject(const Json::Value& document)
{
    return document.isObject() ? std::string() : std::string("not an object");
}

std::string JsonFile::RequireObjectOrNull(const Json::Value& document)
{
    return document.isObject() || document.isNull() ? std::string() : std::string("neither an object nor null");
}

bool JsonFile::Parse(const std::string& file, std::string& error, bool& missing, bool& fileError)
{
    missing = false;
    fileError = true;
    // A link in place of the file could lead anywhere on the system, and a FIFO
    // or device would never end the read: only a regular file is read.
    const RegularFileText read = ReadRegularFile(file, kMaxFileSize);
    if (!read.text) {
        missing = read.missing;
        error = read.error;
        return false;
    }
    fileError = false;
    Json::Value parsed;
    if (!ParseJsonText(*read.text, parsed, &error, kMaxFileSize)) {
        return false;
    }
    if (shapeCheck_) {
        std::string misfit;
        try {
            misfit = shapeCheck_(parsed);
        } catch (const std::exception&) {
            misfit = "a member of another type";
        }
        if (!misfit.empty()) {
            // The reason names members and types, never the content.
            fileError = true;
            error = "it does not hold what the file is for: " + misfit;
            return false;
        }
    }
    document_ = std::move(parsed);
    return true;
}

void JsonFile::ReportCode(ErrorCode code, const std::string& parameter)
{
    if (reportWriter_ != nullptr) {
        reportWriter_->WriteCodeWithParameter(code, parameter);
    }
}

ErrorCode JsonFile::TryLoadJsonFromFile(const std::string& file, bool quiet)
{
    LOG(TRACE) << "Constructing Json File from: \"" << file << "\"";
    // A failed load leaves the document empty rather than half parsed.
    document_.clear();
    std::string error;
    bool fileError = false;
    if (!Parse(file, error, lastLoadMissing_, fileError)) {
        LOG(ERROR) << "Exception while loading " << file;
        // The parser's messages may quote the file; a quiet file keeps its content to itself.
        LOG(ERROR) << (quiet && !fileError ? std::string("The file is not valid JSON") : error);
        std::string name;
        std::string path;
        SplitFullPath(file, name, path);
        // A backup that does not exist yet (a file never saved here) is no
        // damage of its own: the row of the file itself tells the loss.
        const bool missingBackup = lastLoadMissing_ && name.size() > backupSuffix_.size() &&
                                   name.compare(name.size() - backupSuffix_.size(), backupSuffix_.size(), backupSuffix_) == 0;
        if (!missingBackup) {
            ReportCode(kErrorLoadFailed, name);
        }
        return kErrorLoadFailed;
    }
    sourceFile_ = file;
    if (!nameFromWritableFile_) {
        SplitFullPath(file, name_, path_);
    }
    if (!quiet) {
        LOG(TRACE) << "Settings/state including hard coded defaults: "
                   << Json::writeString(Json::StreamWriterBuilder(), document_);
    }
    knownGood_ = true;
    return kNoError;
}

ErrorCode JsonFile::TryInitializationWith(const std::string& file, bool quiet)
{
    if (file.empty()) {
        LOG(ERROR) << "No file given for reading!";
        return kErrorNoFileGiven;
    }
    if (TryLoadJsonFromFile(file, quiet) == kNoError) {
        return kNoError;
    }
    const bool fileMissing = lastLoadMissing_;
    LOG(ERROR) << "unable to load file " << file << ", trying the backup with: " << backupSuffix_;
    const ErrorCode result = TryLoadJsonFromFile(file + backupSuffix_, quiet);
    // The file itself is missing or broken: the next write must replace it, not
    // move it over the good backup.
    knownGood_ = false;
    if (result == kNoError) {
        loadedFromBackup_ = true;
    } else if (!fileMissing || !lastLoadMissing_) {
        // Something is there and cannot be used: it stays as found for whoever
        // mends it, and nothing of this run's is written over it or its backup.
        LOG(ERROR) << file << " and its backup are damaged: the file is kept as found and not written";
        damaged_ = true;
    }
    return result;
}

void JsonFile::GiveUpDamaged()
{
    document_.clear();
    givenUp_ = damaged_;
    damaged_ = false;
    knownGood_ = false;
}

bool JsonFile::SetWritableFile(const std::string& file)
{
    if (file.empty()) {
        return false;
    }
    writableFile_ = file;
    writable_ = true;
    // The backup is written through a temporary of its own, left behind the
    // same way when a write is cut short.
    RemoveLeftoverTemporaries(file);
    RemoveLeftoverTemporaries(file + backupSuffix_);
    return true;
}

void JsonFile::RemoveLeftoverTemporaries(const std::string& file)
{
    RemoveScratchFilesOf(file);
}

bool JsonFile::Write()
{
    if (!writable_) {
        return false;
    }
    if (damaged_) {
        LOG(ERROR) << "Not writing " << writableFile_ << ": it and its backup were found damaged";
        return false;
    }
    const std::string text = Json::writeString(Json::StreamWriterBuilder(), document_);
    if (journal_ != nullptr && !journal_->BeforeReplacing(writableFile_)) {
        LOG(ERROR) << "Not writing " << writableFile_ << ": what it holds now could not be kept for a change's record";
        ReportCode(kErrorWriteFailed, writableFile_);
        return false;
    }

    // The backup is the same content as a file of its own, put in place first:
    // a file damaged later falls back to what was last saved, not to whatever
    // the backup held when it was last rotated. Each of the two is written
    // beside its target and renamed over it once complete on the medium, so a
    // crash at any point leaves both loadable, and a write that cannot refresh
    // the backup stops before the file is touched.
    const std::string backup = writableFile_ + backupSuffix_;
    const std::array<const std::string*, 2> targets = {&backup, &writableFile_};
    for (const std::string* target : targets) {
        detail::ReplacementFile replacement(*target);
        if (!replacement.Open()) {
            LOG(ERROR) << (target == &backup ? "Unable to move " + writableFile_ + " to " + backup
                                             : "Settings file could not be opened for writing: " + writableFile_);
            ReportCode(kErrorWriteFailed, writableFile_);
            return false;
        }
        if (!replacement.Write(text.data(), text.size()) || !replacement.Sync() || !replacement.Commit()) {
            LOG(ERROR) << (target == &backup ? "Unable to move " + writableFile_ + " to " + backup
                                             : "Writing settings to file failed: " + writableFile_);
            ReportCode(kErrorWriteFailed, writableFile_);
            return false;
        }
    }
    // Both are complete on the medium; the renames reach it with the directory.
    detail::SyncDirectoryOf(writableFile_);
    knownGood_ = true;
    givenUp_ = false;

    if (!nameFromWritableFile_) {
        SplitFullPath(writableFile_, name_, path_);
        nameFromWritableFile_ = true;
    }
    if (sync_ != nullptr) {
        sync_->RequestSync();
    }
    return true;
}

bool JsonFile::Flush()
{
    const int fd = open(writableFile_.c_str(), O_RDONLY | O_APPEND | O_DSYNC | O_CLOEXEC);
    if (fd < 0) {
        LOG(ERROR) << "Unable to open " << writableFile_ << " to flush all contents to the flash";
        return false;
    }
    const bool synced = fsync(fd) == 0;
    close(fd);
    if (!synced) {
        LOG(ERROR) << "Failed to flush all cached data to the disk for file: " << writableFile_;
        knownGood_ = false;
        return false;
    }
    // The rename that put the file in place reaches the medium with its directory.
    detail::SyncDirectoryOf(writableFile_);
    knownGood_ = true;
    return true;
}

void JsonFile::Reset()
{
    LOG(TRACE) << "Resetting Settings to: \"" << sourceFile_ << "\"";
    document_.clear();
    std::string error;
    bool missing = false;
    bool fileError = false;
    if (!Parse(sourceFile_, error, missing, fileError)) {
        LOG(ERROR) << "Unable to reset settings from " << sourceFile_;
    }
}

}  // namespace kesto
