#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "korvan-logic/IFileLocator.h"

namespace korvan {

// Finds the application's files by name and remembers what it found.
//
// Search paths hold configuration and state files. The instrument's configuration
// directory is searched first and is the only writable one: new files are made
// there. Further search paths (factory copies, or development directories given on
// the command line) are read-only. Resource paths hold packaged read-only files
// (pictures, web pages); a resource name never resolves outside its directory.
// Scratch files live in a private directory (0700) made on first use inside the
// temporary base directory and removed with the locator.
class FileLocator : public IFileLocator {
public:
    struct Paths {
        std::string configuration = "/mnt/config/korvan-app";
        std::string temporaryBase = "/tmp";
        std::string locale = "/usr/share/locale";
    };

    FileLocator();
    explicit FileLocator(const Paths& paths);
    ~FileLocator() override;
    FileLocator(const FileLocator&) = delete;
    FileLocator& operator=(const FileLocator&) = delete;

    bool FindFile(const std::string& name) override;
    std::string GetFilePath(const std::string& name) override;
    std::string GetReadOnlyFilePath(const std::string& name) override;
    std::string GetWritableFilePath(const std::string& name) override;
    std::string GetTemporaryFilePath(const std::string& name) override;
    std::optional<std::string> GetTemporaryPath(const std::string& subdirectory) override;
    std::string GetResourceFilePath(const std::string& name) override;
    std::string GetResourcePath(const std::string& subdirectory) const override;
    std::string GetLocalePath() override { return localePath_; }
    std::string GetWritableSearchPath() override;

    void SetLocalePath(const std::string& path);
    // Base directory for the private temporary directory.
    void SetTemporaryPath(const std::string& path);
    // Takes path as the scratch directory in place of a private one made on
    // first use: made owner-only when missing, emptied of whatever an earlier
    // run left in it, and removed with the locator. Refused, leaving the
    // private directory in use, when path exists as anything but a directory
    // of this user that nobody else may enter.
    bool UseWorkingDirectory(const std::string& path);
    // Replaces the writable search path, which is searched before all others.
    void SetConfigurationPath(const std::string& path);
    // Appends a read-only search path.
    void AddSearchPath(const std::string& path);
    void AddResourcePath(const std::string& path);
    void ClearSearchPaths();

    // Whether path is a directory the locator would search: a link to a
    // directory does not count.
    static bool IsPlainDirectory(const std::string& path);

private:
    struct SearchPath {
        std::string directory;  // ends in "/"
        bool writable;
    };
    struct Found {
        std::string path;
        bool writable;  // lies in the writable search path
    };

    bool FindInSearchPaths(const std::string& name, bool writable, Found& found) const;
    const std::string& PrivateTemporaryDirectory();
    void RemovePrivateTemporaryDirectory();

    std::vector<SearchPath> searchPaths_;
    std::vector<std::string> resourcePaths_;
    std::map<std::string, Found> foundFiles_;
    // Names already reported as found nowhere: an optional file that does not
    // exist yet is said once.
    std::set<std::string> reportedMissing_;
    std::map<std::string, std::string> foundResources_;
    std::string localePath_;
    std::string temporaryBase_;
    std::string privateTemporary_;
};

}  // namespace korvan
