#pragma once

#include <functional>
#include <string>

#include <json/value.h>

#include "kesto-utils/ChangeJournal.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IFileSystemSync.h"
#include "kesto-utils/IJsonFile.h"
#include "kesto-utils/IReportWriter.h"

namespace kesto {

// A JSON document bound to a file with a backup beside it (the name followed by
// ".-1"). Loading falls back to the backup when the file is missing or broken:
// not a regular file, not JSON, or JSON its owner's shape check refuses.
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

    // Why a parsed document does not fit its file's use (another type at the
    // top, a required member missing, a word no reader knows); empty when it fits.
    using ShapeCheck = std::function<std::string(const Json::Value&)>;
    // The two shapes most files have: an object, or an object or null (a
    // document with nothing in it yet).
    static std::string RequireObject(const Json::Value& document);
    static std::string RequireObjectOrNull(const Json::Value& document);

    // reportWriter receives the failures; sync, when set, is asked for a deferred
    // sync after each write.
    JsonFile(IReportWriter* reportWriter, IFileSystemSync* sync);
    explicit JsonFile(IReportWriter* reportWriter);
    JsonFile(const JsonFile&) = delete;
    JsonFile& operator=(const JsonFile&) = delete;

    // Applied to every document loaded from now on; a document it refuses is
    // damage like a file that does not parse.
    void SetShapeCheck(ShapeCheck check) { shapeCheck_ = std::move(check); }

    // Loads file, else its backup. quiet keeps the content and the parser's
    // messages (which may quote it) out of the log: use it for files with secrets.
    // When something exists under either name but neither can be used, the file
    // is damaged (IsDamaged) and Write refuses to replace what was found.
    ErrorCode TryInitializationWith(const std::string& file, bool quiet);
    // Loads one file.
    ErrorCode TryLoadJsonFromFile(const std::string& file, bool quiet);
    // The last TryInitializationWith took the backup because the file itself
    // was missing or damaged.
    bool LoadedFromBackup() const { return loadedFromBackup_; }
    bool IsDamaged() const override { return damaged_; }
    bool IsGivenUp() const override { return givenUp_; }
    // For a file whose loss falsifies nothing (a cache, a derived state): the
    // damage found is given up, the document keeps its defaults and the next
    // Write replaces the file and its backup.
    void GiveUpDamaged();
    // The file that Write replaces; false for an empty name. Leftovers of writes
    // to it that were interrupted before their rename are removed.
    bool SetWritableFile(const std::string& file);
    // The journal that keeps what stood under the file's name before each
    // replacement (see IChangeJournal); held without owning it.
    void SetChangeJournal(IChangeJournal* journal) { journal_ = journal; }
    // Splits at the last "/"; without one, name is full, path "." and the result false.
    static bool SplitFullPath(std::string full, std::string& name, std::string& path);

    void Reset() override;
    Json::Value& GetJson() override { return document_; }
    bool Write() override;
    bool Flush() override;
    std::string GetPath() override { return path_; }
    std::string GetName() override { return name_; }

    // Removes the scratch files of interrupted writes of file (regular files
    // named by the writer's own pattern only) beside it.
    static void RemoveLeftoverTemporaries(const std::string& file);

private:
    bool Parse(const std::string& file, std::string& error, bool& missing, bool& fileError);
    void ReportCode(ErrorCode code, const std::string& parameter);

    IReportWriter* reportWriter_;
    IFileSystemSync* sync_;
    bool writable_ = false;
    bool nameFromWritableFile_ = false;
    // The file on disk is complete on the medium: loaded without error, or written and flushed.
    bool knownGood_ = false;
    bool loadedFromBackup_ = false;
    bool damaged_ = false;
    bool givenUp_ = false;
    IChangeJournal* journal_ = nullptr;
    // The last load failed because nothing of that name exists.
    bool lastLoadMissing_ = false;
    ShapeCheck shapeCheck_;
    std::string backupSuffix_ = kBackupSuffix;
    std::string sourceFile_;
    std::string writableFile_;
    std::string name_;
    std::string path_;
    Json::Value document_;
};

}  // namespace kesto
