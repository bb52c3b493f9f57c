#pragma once

#include <chrono>

namespace kesto::testing {

// Dispatches the default GLib context until nothing is ready any more.
// Returns the number of dispatching iterations; stops after maxIterations so a
// source that is always ready cannot hang a test.
int RunUntilIdle(int maxIterations = 100000);

// Dispatches the default context, blocking when nothing is ready, until the
// predicate holds or the real-time limit passes. Returns the predicate's last value.
template <typename Predicate>
bool RunUntil(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(5));

bool IterateOnce(bool mayBlock);

template <typename Predicate>
bool RunUntil(Predicate predicate, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) {
            return predicate();
        }
        IterateOnce(false);
        if (!predicate()) {
            // Sleep briefly in the context's poll instead of spinning.
            IterateOnce(true);
        }
    }
    return true;
}

}  // namespace kesto::testing
