#pragma once

#include <functional>

#include "kesto-utils/Types.h"

namespace korvan {

// Remembers the time of the newest audit-trail entry written before this start and
// tells whether the real-time clock has not gone back behind it (a clock that went back
// hints at a lost real-time clock).
class ClockMonitor {
public:
    using RealtimeClock = std::function<kesto::DateTime()>;

    // Reads the system clock (kesto::SystemTime::GetRealtimeUtcClock).
    ClockMonitor();
    explicit ClockMonitor(RealtimeClock clock);

    void Init(kesto::DateTime lastLoggedTime);
    // True when the real-time clock is not earlier than the last logged time.
    bool Check() const;

    kesto::DateTime GetLastLoggedTime() const { return lastLoggedTime_; }

private:
    RealtimeClock clock_;
    kesto::DateTime lastLoggedTime_ = 0;
};

}  // namespace korvan
