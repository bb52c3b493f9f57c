#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kesto {

// Input from outside that is refused again and again (a device babbling, a peer
// probing) must not push everything else out of the log: the first refusal of a
// reason is logged, the rest of that minute only counted, and the count goes out
// with the first refusal after the minute (or with Flush). The reason is the
// fixed part of the line; whatever varies from message to message (the bytes,
// the sender) belongs in the detail, or every message would be a reason of its
// own. Safe to use from several threads.
class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{60};
    // Reasons kept at most; past it, one more reason is folded into "other".
    static constexpr std::size_t kMaxReasons = 64;
    static constexpr std::size_t kMaxDetail = 200;

    // The line to write now for this refusal, or nothing when it is only counted.
    std::optional<std::string> Note(const std::string& reason, const std::string& detail = {},
                                    Clock::time_point now = Clock::now());
    // Notes the refusal and writes its line, if any, at error level.
    void Refuse(const std::string& reason, const std::string& detail = {});
    // Writes the counts not yet written whose minute is over (all of them when
    // all is set) at error level, so that a fault that stopped still shows its
    // count.
    void Flush(bool all = false, Clock::time_point now = Clock::now());

private:
    struct Counted {
        Clock::time_point since;
        std::size_t more = 0;
    };
    static std::string Summary(const std::string& reason, std::size_t more);

    std::mutex mutex_;
    std::map<std::string, Counted> reasons_;
};

}  // namespace kesto
