#pragma once

#include <optional>
#include <string>

namespace korvan {

// The file locator's path look-ups for components that only hold the repository.
class IFileRepository {
public:
    virtual ~IFileRepository() = default;
    virtual std::string GetFilePath(const std::string& name) = 0;
    // Directory of GetFilePath (before its last "/"); empty for a file not found.
    virtual std::string GetDirectoryPath(const std::string& name) = 0;
    // The packaged file of that name, else the file of the search paths; empty when neither exists.
    virtual std::string GetResourceFilePath(const std::string& name) = 0;
    virtual std::optional<std::string> GetTemporaryPath(const std::string& subdirectory) = 0;
};

}  // namespace korvan
