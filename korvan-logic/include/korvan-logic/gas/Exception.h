#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvan::gas {

// Stand-in until the head records are built: an exception or warning reported
// by the sampling head. The head's enumerations are held as their numbers.
struct Exception {
    std::int16_t type = 0;        // head exception type
    std::uint8_t state = 0;       // head device state when it was reported
    std::string message;
    std::optional<int> function;  // the command whose answer carried it
};

}  // namespace korvan::gas
