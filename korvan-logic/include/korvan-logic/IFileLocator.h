#pragma once

#include <optional>
#include <string>

namespace korvan {

// The one way to a file name. Names are relative: a name with a ".." segment or
// a leading "/" is refused (false or the empty text).
class IFileLocator {
public:
    virtual ~IFileLocator() = default;

    // Resolves name in the search paths, the writable one first; true when found.
    virtual bool FindFile(const std::string& name) = 0;
    // FindFile, then the full path found; empty when not found.
    virtual std::string GetFilePath(const std::string& name) = 0;
    // Path of a copy in a read-only search path; empty when there is none.
    virtual std::string GetReadOnlyFilePath(const std::string& name) = 0;
    // Path under which name is written: the copy in the writable search path, or
    // where it will be created there; empty when there is no writable search path.
    virtual std::string GetWritableFilePath(const std::string& name) = 0;
    // Path of name in the private temporary directory; nothing is created but that directory.
    virtual std::string GetTemporaryFilePath(const std::string& name) = 0;
    // Sub-directory of the private temporary directory, created when missing, ending in "/".
    virtual std::optional<std::string> GetTemporaryPath(const std::string& subdirectory) = 0;
    // Full path of name in the first resource directory that holds it; empty when
    // none does. Never answers with a configuration file.
    virtual std::string GetResourceFilePath(const std::string& name) = 0;
    // First resource directory + subdirectory that is a directory; empty when none.
    virtual std::string GetResourcePath(const std::string& subdirectory) const = 0;
    virtual std::string GetLocalePath() = 0;
    // The writable search path; empty when there is none.
    virtual std::string GetWritableSearchPath() = 0;
};

}  // namespace korvan
