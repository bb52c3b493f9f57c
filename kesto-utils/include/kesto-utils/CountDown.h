#pragma once

#include "kesto-utils/Types.h"

namespace kesto {

// A count-down that a state shares with the screen showing it. The start is a
// reading of a monotonic clock (the main loop's, IMainloop::GetMonotonicSeconds),
// so a change of the wall clock neither shortens nor stretches a running count-down.
struct CountDown {
    Duration total{0};
    // Whole seconds of the monotonic clock when the count-down started; 0 = not started.
    DateTime start = 0;

    bool IsStarted() const { return start != 0; }
};

// A count-down whose length is not known when it is made: it starts empty (no
// total, not started) and its owner fills in the total later, for example once
// the sampling time is known. Serves wherever a CountDown is read.
struct WritableCountDown : CountDown {
    void SetTotal(Duration value) { total = value; }
    // Starting again begins the full total anew.
    void Start(DateTime now) { start = now; }
};

}  // namespace kesto
