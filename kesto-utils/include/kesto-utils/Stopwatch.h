#pragma once

#include <chrono>

#include "kesto-utils/Types.h"

namespace kesto {

// Measures time on the steady clock, so setting the wall clock does not disturb it.
class Stopwatch {
public:
    Stopwatch();

    // Sets both the start mark and the lap mark to now.
    void Restart();
    // Time since construction or the last Restart.
    Duration GetElapsedTime() const;
    // Time since the previous lap (or start); the lap mark then moves to now.
    Duration GetLapTime();

private:
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lap_;
};

}  // namespace kesto
