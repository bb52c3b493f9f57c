#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kesto-utils/ChangeJournal.h"
#include "kesto-utils/IFileSystemSync.h"
#include "kesto-utils/IReportWriter.h"
#include "korvan-logic/IFileLocator.h"
#include "korvan-logic/IFileRepository.h"
#include "korvan-logic/IJsonFileFactory.h"

namespace korvan {

// One JSON file object per name for the whole application, found through the
// locator: loaded from the preferred copy (falling back to a read-only factory
// copy) and written to the writable search path.
class FileRepository : public IJsonFileFactory, public IFileRepository {
public:
    // Loaded without a write target: it is never written back.
    static constexpr const char* kApplicationConfigurationFile = "korvan-app-config.json";

    // sync is not owned and must outlive the files handed out.
    FileRepository(std::shared_ptr<IFileLocator> locator, std::shared_ptr<kesto::IReportWriter> reportWriter,
                   kesto::IFileSystemSync* sync);

    // A file found damaged in the writable directory is loaded from its backup
    // and at once written whole again. Found damaged with its backup (or without
    // one), a file the start stops for is kept as found (never written) and
    // listed by GetDamagedFiles; any other takes its defaults and is replaced
    // by its next write.
    std::shared_ptr<kesto::JsonFile> GetJsonFile(const std::string& name, bool quiet,
                                                 kesto::JsonFile::ShapeCheck shape = {}) override;
    std::shared_ptr<kesto::JsonFile> GetResourceJsonFile(const std::string& name, bool quiet) override;
    std::shared_ptr<kesto::JsonFile> CreateTemporaryJsonFile(const std::string& name) override;

    std::string GetFilePath(const std::string& name) override;
    std::string GetDirectoryPath(const std::string& name) override;
    std::string GetResourceFilePath(const std::string& name) override;
    std::optional<std::string> GetTemporaryPath(const std::string& subdirectory) override;

    // Names of the files handed out that exist but could not be used, nor their
    // backups, and that stop the start: the instrument must not run on what
    // stands in for them.
    std::vector<std::string> GetDamagedFiles() const;
    // The same names as one text, separated by ", ".
    std::string GetDamagedFilesText() const;

    // Files that hold keys or passwords: always loaded quietly, whatever the caller asks.
    static bool HoldsSecrets(const std::string& name);
    // Files whose defaults would open the instrument or falsify a record (the
    // users, the key pair, the two settings trees with their twins, the
    // component records): damaged beyond their backup, they stop the start.
    static bool StopsTheStart(const std::string& name);

    // The journal every file the start stops for (the files whose changes
    // rows record) keeps what it held before a replacement in; set before
    // any of them is handed out, held without owning it.
    void SetChangeJournal(kesto::IChangeJournal* journal) { journal_ = journal; }

private:
    std::shared_ptr<kesto::JsonFile> NewFile() const;

    std::shared_ptr<IFileLocator> locator_;
    std::shared_ptr<kesto::IReportWriter> reportWriter_;
    kesto::IFileSystemSync* sync_;
    std::map<std::string, std::shared_ptr<kesto::JsonFile>> files_;
    std::vector<std::string> damaged_;
    kesto::IChangeJournal* journal_ = nullptr;
};

}  // namespace korvan
