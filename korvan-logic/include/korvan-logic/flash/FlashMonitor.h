#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace korvan {

// Classifies the free space of the file system holding the writable configuration
// against a warning and a lock threshold.
class FlashMonitor {
public:
    enum class MemoryCheckResult { OK = 0, WARNING = 1, LOCK = 2, ERROR = 3 };

    // Free bytes of the file system holding a path; no value when unreadable.
    using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::string& path)>;

    static constexpr std::uint64_t kDefaultWarningThreshold = 1048576;
    static constexpr std::uint64_t kDefaultLockThreshold = 524288;

    // Asks the operating system (statvfs: blocks available to unprivileged users).
    FlashMonitor();
    explicit FlashMonitor(FreeSpaceQuery query);
    virtual ~FlashMonitor() = default;

    void Init(std::uint64_t warningThreshold, std::uint64_t lockThreshold, const std::string& path);

    // False, and free left unchanged, when the file system cannot be asked.
    bool GetFreeSpace(std::uint64_t& free) const;
    bool GetFreeSpace(std::uint64_t& free, const std::string& path) const;
    MemoryCheckResult CheckMemory() const;
    MemoryCheckResult CheckMemory(const std::string& path) const;

    // The statvfs query the default constructor uses.
    static std::optional<std::uint64_t> QueryFileSystem(const std::string& path);

private:
    FreeSpaceQuery query_;
    std::uint64_t warningThreshold_ = kDefaultWarningThreshold;
    std::uint64_t lockThreshold_ = kDefaultLockThreshold;
    std::string path_ = "/";
};

// "FlashMonitor::MemoryCheckResult::WARNING" and the like, as the states log them.
const char* ToString(FlashMonitor::MemoryCheckResult result);

}  // namespace korvan
