#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kesto {

// Seconds since 1970-01-01 00:00:00 UTC; 0 means that no date is set.
using DateTime = std::int64_t;

// A signed span of time in nanoseconds.
using Duration = std::chrono::nanoseconds;

// A byte buffer for files, keys and signatures.
using Binary = std::vector<std::uint8_t>;

// A person's name: first name, then last name.
using UserName = std::pair<std::string, std::string>;

}  // namespace kesto
