#pragma once

#include <cstdint>

#include "kesto-utils/Types.h"

namespace kesto {

// seconds * 1e9 in single precision, truncated toward zero. Negative seconds
// give a negative duration; values beyond the range of Duration saturate, and
// NaN gives zero.
Duration ToDuration(float seconds);

// The nanosecond count as float, divided by 1e9 in single precision.
float ToSeconds(Duration duration);

// Whole minutes, truncated toward zero.
std::int64_t ToMinutes(Duration duration);

}  // namespace kesto
