#include "korvan-logic/clock/ClockMonitor.h"

#include "kesto-utils/DateTime.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/SystemTime.h"

namespace korvan {

ClockMonitor::ClockMonitor() : ClockMonitor(&kesto::SystemTime::GetRealtimeUtcClock) {}

ClockMonitor::ClockMonitor(RealtimeClock clock) : clock_(std::move(clock))
{
    LOG(TRACE) << "Construct...";
}

void ClockMonitor::Init(kesto::DateTime lastLoggedTime)
{
    lastLoggedTime_ = lastLoggedTime;
    LOG(TRACE) << "Last logged time (UTC): " << kesto::DateTimeToUtcString(lastLoggedTime_);
}

bool ClockMonitor::Check() const
{
    const kesto::DateTime now = clock_();
    LOG(DEBUG) << "Last logged time (UTC): " << kesto::DateTimeToUtcString(lastLoggedTime_)
               << " Current time (UTC): " << kesto::DateTimeToUtcString(now);
    // Entries are stamped in whole seconds: a start in the very second of the
    // last entry is no clock that went back.
    return lastLoggedTime_ <= now;
}

}  // namespace korvan
