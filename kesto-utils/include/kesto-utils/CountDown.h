#pragma once

#include "kesto-utils/Types.h"

namespace kesto {

// A count-down that a state shares with the screen showing it. The start is a
// reading of the monotonic clock (kesto::SystemTime::GetMonotonicClock), so a
// change of the wall clock neither shortens nor stretches a running count-down.
struct CountDown {
    Duration total{0};
    // Whole seconds of the monotonic clock when the count-down started; 0 = not started.
    DateTime start = 0;
};

}  // namespace kesto
