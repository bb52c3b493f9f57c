#pragma once

#include <string>

#include <json/value.h>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IFileSystemSync.h"
#include "kesto-utils/IJsonFile.h"
#include "kesto-utils/IReportWriter.h"

namespace kesto {

// A JSON document bound to a file with a backup beside it (the name followed by
// ".-1"). Loading falls back to the backup when the file is missing or broken.
// Every write puts the new content in place under the backup name and then
// under the file's own, each by one rename of a complete file, so the backup
// always holds the last saved content and a crash at any point leaves both
// loadable.
// Created by its owner and shared by pointer; not copied.
class JsonFile : public IJsonFile {
public:
    static constexpr ErrorCode kErrorNoFileGiven = static_cast<ErrorCode>(-35105);
    static constexpr ErrorCode kErrorLoadFailed = static_cast<ErrorCode>(-35193);
    static constexpr ErrorCode kErrorWriteFailed = static_cast<ErrorCode>(-35931);
    static constexpr const char* kBackupSuffix = ".-1";
    // Larger files are not read.
    static constexpr std::size_t kMaxFileSize = 64U * 1024U * 1024U;

    // reportWriter receives the failures; sync, when set, is asked for a deferred
    // sync after each write.
    JsonFile(IReportWriter* reportWriter, IFileSystemSync* sync);
    explicit JsonFile(IReportWriter* reportWriter);
    JsonFile(const JsonFile&) = delete;
    JsonFile& operator=(const JsonFile&) = delete;

    // Loads file, else its backup. quiet keeps the content and the parser's
    // messages (which may quote it) out of the log: use it for files with secrets.
    ErrorCode TryInitializationWith(const std::string& file, bool quiet);
    // Loads one file.
    ErrorCode TryLoadJsonFromFile(const std::string& file, bool quiet);
    // The file that Write replaces; false for an empty name. Leftovers of writes
    // to it that were interrupted before their rename are removed.
    bool SetWritableFile(const std::string& file);
    // Splits at the last "/"; without one, name is full, path "." and the result false.
    static bool SplitFullPath(std::string full, std::string& name, std::string& path);

    void Reset() override;
    Json::Value& GetJson() override { return document_; }
    bool Write() override;
    bool Flush() override;
    std::string GetPath() override { return path_; }
    std::string GetName() override { return name_; }

    // Removes "<file>.XXXXXX" temporaries (regular files only) beside file.
    static void RemoveLeftoverTemporaries(const std::string& file);

private:
    bool Parse(const std::string& file, std::string& error);
    void ReportCode(ErrorCode code, const std::string& parameter);

    IReportWriter* reportWriter_;
    IFileSystemSync* sync_;
    bool writable_ = false;
    bool nameFromWritableFile_ = false;
    // The file on disk is complete on the medium: loaded without error, or written and flushed.
    bool knownGood_ = false;
    std::string backupSuffix_ = kBackupSuffix;
    std::string sourceFile_;
    std::string writableFile_;
    std::string name_;
    std::string path_;
    Json::Value document_;
};

}  // namespace kesto
