#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <json/value.h>

namespace kesto {

// Deepest nesting of arrays and objects a document from outside may have. The
// parser and the value's destructor recurse once a level, so a deeper document
// would exhaust the stack; none of the instrument's own documents come near it.
constexpr std::size_t kJsonMaxDepth = 64;

// Parses text into value; on failure value is untouched and errors, when
// given, says why. Never throws: documents nested deeper than kJsonMaxDepth
// and texts longer than maxSize are refused like any other malformed text.
bool ParseJsonText(std::string_view text, Json::Value& value, std::string* errors = nullptr,
                   std::size_t maxSize = 64U * 1024U * 1024U);

}  // namespace kesto
