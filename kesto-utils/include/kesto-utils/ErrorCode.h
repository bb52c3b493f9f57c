#pragma once

#include <cstdint>
#include <string>

namespace kesto {

// Result of most operations: 0 is success, a negative code an error, a positive
// code a warning, refusal or notice. Callers name the codes they use as their own
// constants; the texts belong to the functions below.
enum ErrorCode : std::int32_t {
    kNoError = 0,
};

// Fixed English texts of a code. They are never passed through the message
// catalogue. Every function is free of state and may be called from any thread.

// Message shown on the instrument; "Unhandled Error Code" for an unknown code.
std::string GetErrorMessage(ErrorCode code);

// Message returned by the REST API; equals the instrument message except for a
// few codes. "Unhandled Error Code" for an unknown code.
std::string GetWebErrorMessage(ErrorCode code);

// The two upper-case title lines of the error screen; "UNHANDLED" and
// "ERROR CODE" for an unknown code.
std::string GetErrorTitleFirstLine(ErrorCode code);
std::string GetErrorTitleSecondLine(ErrorCode code);

// "[E-93755]" for a negative code, "[W-10024]" for zero or a positive one. Any
// value has a label, known to the table or not.
std::string GetErrorCodeLabel(ErrorCode code);

// The label, one blank, then GetErrorMessage of the same code.
std::string GetErrorCodeLabelAndMessage(ErrorCode code);

}  // namespace kesto
