/*
 * Reads the free space for a path and grades it against two thresholds. CheckMemory asks
 * GetFreeSpace, which runs the query given at construction, so a caller can put a function of its
 * own in place of the real file system. Init sets the thresholds and the path that the overloads
 * without a path argument use.
 */
#include "korvan-logic/flash/FlashMonitor.h"

#include <sys/statvfs.h>

#include "kesto-utils/Log.h"

namespace korvan {

FlashMonitor::FlashMonitor() : FlashMonitor(&FlashMonitor::QueryFileSystem) {}

FlashMonitor::FlashMonitor(FreeSpaceQuery query) : query_(std::move(query))
{
    LOG(TRACE) << "Construct...";
}

void FlashMonitor::Init(std::uint64_t warningThreshold, std::uint64_t lockThreshold, const std::string& path)
{
    warningThreshold_ = warningThreshold;
    lockThreshold_ = lockThreshold;
    path_ = path;
}

std::optional<std::uint64_t> FlashMonitor::QueryFileSystem(const std::string& path)
{
    struct statvfs stats{};
    if (statvfs(path.c_str(), &stats) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(stats.f_bavail) * static_cast<std::uint64_t>(stats.f_bsize);
}

bool FlashMonitor::GetFreeSpace(std::uint64_t& free) const
{
    return GetFreeSpace(free, path_);
}

bool FlashMonitor::GetFreeSpace(std::uint64_t& free, const std::string& path) const
{
    const auto space = query_(path);
    if (!space) {
        return false;
    }
    // Written after the query has succeeded, so a failed query leaves the caller's value as it
    // was.
    free = *space;
    return true;
}

FlashMonitor::MemoryCheckResult FlashMonitor::CheckMemory() const
{
    return CheckMemory(path_);
}

FlashMonitor::MemoryCheckResult FlashMonitor::CheckMemory(const std::string& path) const
{
    std::uint64_t free = 0;
    if (!GetFreeSpace(free, path)) {
        return MemoryCheckResult::ERROR;
    }
    // The lock limit comes first because a value below both limits must give LOCK. Both limits are
    // strict: with a warning at 3000 and a lock at 2000, 1999 gives LOCK, 2000 gives WARNING and
    // 3000 gives OK.
    if (free < lockThreshold_) {
        return MemoryCheckResult::LOCK;
    }
    if (free < warningThreshold_) {
        return MemoryCheckResult::WARNING;
    }
    return MemoryCheckResult::OK;
}

const char* ToString(FlashMonitor::MemoryCheckResult result)
{
    switch (result) {
    case FlashMonitor::MemoryCheckResult::OK:
        return "FlashMonitor::MemoryCheckResult::OK";
    case FlashMonitor::MemoryCheckResult::WARNING:
        return "FlashMonitor::MemoryCheckResult::WARNING";
    case FlashMonitor::MemoryCheckResult::LOCK:
        return "FlashMonitor::MemoryCheckResult::LOCK";
    case FlashMonitor::MemoryCheckResult::ERROR:
        return "FlashMonitor::MemoryCheckResult::ERROR";
    }
    // Reached for a value outside the enumerators, so the caller gets a text in that case too.
    return "FlashMonitor::MemoryCheckResult::UNKNOWN";
}

}  // namespace korvan
