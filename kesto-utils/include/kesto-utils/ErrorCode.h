#pragma once

#include <cstdint>

namespace kesto {

// Result of most operations: 0 is success, a negative code an error, a positive
// code a warning, refusal or notice. Callers name the codes they use as their own
// constants; the texts belong to the functions below.
enum ErrorCode : std::int32_t {
    kNoError = 0,
};

}  // namespace kesto
