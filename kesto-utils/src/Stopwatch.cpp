/*
 * Measures total and per-lap time on the steady clock, so changes to the system time do not
 * disturb it.
 */
#include "kesto-utils/Stopwatch.h"

namespace kesto {

// lap_ copies start_, so start_ has to be declared before it in the class.
Stopwatch::Stopwatch() : start_(std::chrono::steady_clock::now()), lap_(start_) {}

void Stopwatch::Restart()
{
    start_ = std::chrono::steady_clock::now();
    lap_ = start_;
}

Duration Stopwatch::GetElapsedTime() const
{
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start_);
}

Duration Stopwatch::GetLapTime()
{
    // One reading ends this lap and starts the next, so no time falls between them.
    const auto now = std::chrono::steady_clock::now();
    const auto lap = std::chrono::duration_cast<Duration>(now - lap_);
    lap_ = now;
    return lap;
}

}  // namespace kesto
