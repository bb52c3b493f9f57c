/*
 * Limits how often one refusal reason reaches the error log. Note decides under the mutex whether
 * a call yields a line or only raises a count, and Refuse writes the line that Note returns. Flush
 * reports the counts whose window has passed and forgets those reasons, so the map shrinks only
 * there.
 */
#include "kesto-utils/RefusalLog.h"

#include <vector>

#include "kesto-utils/Log.h"

namespace kesto {

std::string RefusalLog::Summary(const std::string& reason, std::size_t more)
{
    return reason + " (" + std::to_string(more) + " more in the last minute)";
}

std::optional<std::string> RefusalLog::Note(const std::string& reason, const std::string& detail,
                                            Clock::time_point now)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string key = reason;
    // Once the map is full, a reason it does not hold shares one overflow entry, so at most
    // kMaxReasons + 1 keys are kept.
    if (reasons_.size() >= kMaxReasons && reasons_.count(key) == 0) {
        key = "other refused input";
    }
    const auto found = reasons_.find(key);
    if (found != reasons_.end() && now - found->second.since < kWindow) {
        ++found->second.more;
        return std::nullopt;
    }
    std::string line = found != reasons_.end() && found->second.more > 0 ? Summary(key, found->second.more) : key;
    if (!detail.empty() && key == reason) {
        line += ": " + detail.substr(0, kMaxDetail);
        if (detail.size() > kMaxDetail) {
            line += "...";
        }
    }
    reasons_[key] = Counted{now, 0};
    return line;
}

void RefusalLog::Refuse(const std::string& reason, const std::string& detail)
{
    if (const auto line = Note(reason, detail)) {
        LOG(ERROR) << *line;
    }
}

void RefusalLog::Flush(bool all, Clock::time_point now)
{
    // Lines are gathered under the lock and written after its release, so slow logging does not
    // hold up Note.
    std::vector<std::string> lines;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = reasons_.begin(); it != reasons_.end();) {
            if (!all && now - it->second.since < kWindow) {
                ++it;
                continue;
            }
            if (it->second.more > 0) {
                lines.push_back(Summary(it->first, it->second.more));
            }
            it = reasons_.erase(it);
        }
    }
    for (const auto& line : lines) {
        LOG(ERROR) << line;
    }
}

}  // namespace kesto
