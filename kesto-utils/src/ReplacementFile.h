#pragma once

#include <cstddef>
#include <string>

namespace kesto::detail {

// The scratch file of a replacement is named "<target><kScratchInfix>XXXXXX",
// a form no person gives a file, so that a sweep of interrupted writes can never
// take a copy someone keeps beside the file ("x.json.backup", "x.json.2024Q1").
inline constexpr const char* kScratchInfix = ".korvan-write-";
inline constexpr std::size_t kScratchUniqueLength = 6;

// New content for a file, written beside it under a unique name and put in place
// by one rename, so the file is never seen half written. Dropped without Commit,
// the scratch file is removed.
class ReplacementFile {
public:
    explicit ReplacementFile(std::string target);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // Creates the scratch file: owner-only for a new target, otherwise the
    // target's permissions without access for others.
    bool Open();
    bool Write(const void* data, std::size_t size);
    // Pushes the scratch file's data to the medium.
    bool Sync();
    // Closes the scratch file and renames it over the target.
    bool Commit();

    // errno of the last failure.
    int Error() const { return error_; }

private:
    void Discard();

    std::string target_;
    std::string scratch_;
    int fd_ = -1;
    int error_ = 0;
};

// fsync of the directory holding file, so that a rename in it reaches the medium.
// Returns false when the directory cannot be opened or synced.
bool SyncDirectoryOf(const std::string& file);

}  // namespace kesto::detail
