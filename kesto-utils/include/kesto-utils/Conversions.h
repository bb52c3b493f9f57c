#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// The number a text starts with, as the standard text-to-float conversion reads
// it: leading white space, then the longest number, infinity and not-a-number
// included ("100.5ml" gives 100.5). Nothing when no number starts the text or it
// leaves the float range.
std::optional<float> ReadFloat(const std::string& text);

}  // namespace kesto
