#pragma once

#include "kesto-utils/SystemTime.h"
#include "kesto-utils/Types.h"

namespace kesto {

// The clock the power components read: the system's UTC real-time clock.
class SystemClock {
public:
    virtual ~SystemClock() = default;
    virtual DateTime Now() const { return SystemTime::GetRealtimeUtcClock(); }
};

}  // namespace kesto
