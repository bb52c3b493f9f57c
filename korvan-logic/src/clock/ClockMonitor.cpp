#include "korvan-logic/clock/ClockMonitor.h"

#include <ctime>
#include <string>

#include "kesto-utils/Log.h"

namespace korvan {
namespace {

kesto::DateTime ReadRealtimeClock()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<kesto::DateTime>(now.tv_sec);
}

std::string ToUtcText(kesto::DateTime time)
{
    const std::time_t value = static_cast<std::time_t>(time);
    std::tm parts{};
    if (gmtime_r(&value, &parts) == nullptr) {
        return std::to_string(time);
    }
    char text[64];
    const std::size_t length = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(text, length);
}

}  // namespace

ClockMonitor::ClockMonitor() : ClockMonitor(ReadRealtimeClock) {}

ClockMonitor::ClockMonitor(RealtimeClock clock) : clock_(std::move(clock))
{
    LOG(TRACE) << "Construct...";
}

void ClockMonitor::Init(kesto::DateTime lastLoggedTime)
{
    lastLoggedTime_ = lastLoggedTime;
    LOG(TRACE) << "Last logged time (UTC): " << ToUtcText(lastLoggedTime_);
}

bool ClockMonitor::Check() const
{
    const kesto::DateTime now = clock_();
    LOG(DEBUG) << "Last logged time (UTC): " << ToUtcText(lastLoggedTime_) << " Current time (UTC): " << ToUtcText(now);
    return lastLoggedTime_ < now;
}

}  // namespace korvan
