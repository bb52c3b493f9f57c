/*
 * Converts between float seconds, nanosecond durations and whole minutes, and reads the float a
 * text starts with; seconds out of range clamp, and unusable text gives an empty optional.
 */
#include "kesto-utils/Conversions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kesto {

Duration ToDuration(float seconds)
{
    const float nanoseconds = seconds * 1'000'000'000.0F;
    // NaN fails both limit tests below and would reach the integer cast, which is undefined for
    // it.
    if (std::isnan(nanoseconds)) {
        return Duration::zero();
    }
    // 2^63 is exactly representable as float; anything at or beyond it would
    // not fit the signed count.
    constexpr float kLimit = 9223372036854775808.0F;
    if (nanoseconds >= kLimit) {
        return Duration::max();
    }
    // Strict, unlike the upper test: -2^63 itself still fits the signed count.
    if (nanoseconds < -kLimit) {
        return Duration::min();
    }
    return Duration(static_cast<std::int64_t>(nanoseconds));
}

float ToSeconds(Duration duration)
{
    return static_cast<float>(duration.count()) / 1'000'000'000.0F;
}

std::int64_t ToMinutes(Duration duration)
{
    return duration.count() / 60'000'000'000LL;
}

std::optional<float> ReadFloat(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtof sets errno only on failure, so an older ERANGE would otherwise reject a good number.
    errno = 0;
    const float value = std::strtof(begin, &end);
    if (end == begin || errno == ERANGE) {
        return std::nullopt;
    }
    return value;
}

}  // namespace kesto
