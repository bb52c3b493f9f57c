#pragma once

#include <chrono>
#include <cstdint>

#include "kesto-utils/SystemTime.h"
#include "kesto-utils/Types.h"

namespace kesto {

// The clocks the power components read. Durations come from the steady clock,
// so setting the wall clock does not change them; the wall clock only stamps.
class SystemClock {
public:
    virtual ~SystemClock() = default;
    // Wall-clock time, UTC seconds.
    virtual DateTime Now() const { return SystemTime::GetRealtimeUtcClock(); }
    // Steady time in nanoseconds since an arbitrary start.
    virtual std::int64_t SteadyNanoseconds() const
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

}  // namespace kesto
