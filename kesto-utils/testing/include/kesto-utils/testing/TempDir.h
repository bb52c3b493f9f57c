#pragma once

#include <filesystem>
#include <string>

namespace kesto::testing {

// A private directory removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // Path of name inside the directory, as text.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

    void WriteFile(const std::string& name, const std::string& content) const;
    std::string ReadFile(const std::string& name) const;

private:
    std::filesystem::path path_;
};

}  // namespace kesto::testing
