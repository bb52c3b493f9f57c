#include "kesto-utils/JsonFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>

#include "ReplacementFile.h"
#include "kesto-utils/Log.h"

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

bool JsonFile::Parse(const std::string& file, std::string& error)
{
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            error = "Unable to open the file: " + std::string(std::strerror(errno));
            return false;
        }
        Json::CharReaderBuilder builder;
        Json::Value parsed;
        if (!Json::parseFromStream(builder, in, &parsed, &error)) {
            return false;
        }
        document_ = std::move(parsed);
        return true;
    } catch (const std::exception& exception) {
        error = exception.what();
        return false;
    }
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
    if (!Parse(file, error)) {
        LOG(ERROR) << "Exception while loading " << file;
        // The parser's messages may quote the file; a quiet file keeps its content to itself.
        LOG(ERROR) << (quiet ? std::string("The file is not valid JSON or cannot be read") : error);
        std::string name;
        std::string path;
        SplitFullPath(file, name, path);
        ReportCode(kErrorLoadFailed, name);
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
    LOG(ERROR) << "unable to load file " << file << ", trying the backup with: " << backupSuffix_;
    const ErrorCode result = TryLoadJsonFromFile(file + backupSuffix_, quiet);
    // The file itself is missing or broken: the next write must replace it, not
    // move it over the good backup.
    knownGood_ = false;
    return result;
}

bool JsonFile::SetWritableFile(const std::string& file)
{
    if (file.empty()) {
        return false;
    }
    writableFile_ = file;
    writable_ = true;
    return true;
}

bool JsonFile::Write()
{
    if (!writable_) {
        return false;
    }
    const std::string text = Json::writeString(Json::StreamWriterBuilder(), document_);

    // The new content is complete on the medium before anything is renamed.
    detail::ReplacementFile replacement(writableFile_);
    if (!replacement.Open()) {
        LOG(ERROR) << "Settings file could not be opened for writing: " << writableFile_;
        ReportCode(kErrorWriteFailed, writableFile_);
        return false;
    }
    if (!replacement.Write(text.data(), text.size()) || !replacement.Sync()) {
        LOG(ERROR) << "Writing settings to file failed: " << writableFile_;
        ReportCode(kErrorWriteFailed, writableFile_);
        return false;
    }

    const std::string backup = writableFile_ + backupSuffix_;
    bool movedToBackup = false;
    if (knownGood_) {
        if (std::rename(writableFile_.c_str(), backup.c_str()) == 0) {
            movedToBackup = true;
        } else if (errno != ENOENT) {
            // Without a backup the old file is the only good copy: keep it.
            LOG(ERROR) << "Unable to move " << writableFile_ << " to " << backup;
            ReportCode(kErrorWriteFailed, writableFile_);
            return false;
        }
    }
    if (!replacement.Commit()) {
        LOG(ERROR) << "Writing settings to file failed: " << writableFile_;
        ReportCode(kErrorWriteFailed, writableFile_);
        if (movedToBackup && std::rename(backup.c_str(), writableFile_.c_str()) == 0) {
            return false;
        }
        knownGood_ = false;
        return false;
    }
    knownGood_ = false;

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
    if (!Parse(sourceFile_, error)) {
        LOG(ERROR) << "Unable to reset settings from " << sourceFile_;
    }
}

}  // namespace kesto
