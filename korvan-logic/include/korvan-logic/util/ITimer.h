#pragma once

#include <chrono>
#include <functional>

#include "kesto-utils/Types.h"

namespace korvan::util {

// A restartable one-shot or periodic timer on the main loop. At each expiry it
// reports the time passed since it was (re)started, not since the previous expiry.
class ITimer {
public:
    using Callback = std::function<void(std::chrono::nanoseconds)>;

    virtual ~ITimer() = default;
    virtual void StartSingleShot(const std::chrono::nanoseconds& duration) = 0;
    virtual void StartPeriodic(const std::chrono::nanoseconds& duration) = 0;
    // Disarms the timer; nothing more is called. Harmless on a stopped timer.
    virtual void Stop() = 0;
};

// A monotonic time source: any fixed origin, only differences matter. Timers
// measure with it so that tests can run them on virtual time.
using MonotonicClock = std::function<kesto::Duration()>;

// The steady clock of the process (unaffected by setting the wall clock).
MonotonicClock SteadyClock();

}  // namespace korvan::util
