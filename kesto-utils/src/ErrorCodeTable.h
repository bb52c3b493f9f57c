#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kesto::detail {

struct ErrorCodeTexts {
    std::int32_t code;
    std::string_view message;
    std::string_view webMessage;  // empty: the REST message is `message`
    std::string_view titleFirstLine;
    std::string_view titleSecondLine;
};

// All known codes with their texts, in ascending order of the code.
std::span<const ErrorCodeTexts> ErrorCodeTable();

}  // namespace kesto::detail
