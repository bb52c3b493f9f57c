/*
 * Gives the message, the REST message, the two title lines and the label for an error code. The
 * getters for texts go through Find, which searches a constant table, and use fixed texts when the
 * code has no row. The label is formed from the number alone and so exists for unknown codes too.
 */
#include "kesto-utils/ErrorCode.h"

#include <algorithm>
#include <iterator>

#include "ErrorCodeTable.h"

namespace kesto {
namespace detail {
namespace {

constexpr ErrorCodeTexts kTable[] = {
#include "ErrorCodeTable.inc"
};

// The lookup is a binary search, so the order of the rows matters.
static_assert(std::ranges::is_sorted(kTable, {}, &ErrorCodeTexts::code));
// In a sorted table equal codes would be neighbours, so finding no such pair proves at compile
// time that each code occurs once.
static_assert(std::ranges::adjacent_find(kTable, {}, &ErrorCodeTexts::code) == std::end(kTable));

}  // namespace

// The span refers to a static array and stays valid for the whole run.
std::span<const ErrorCodeTexts> ErrorCodeTable() {
    return kTable;
}

}  // namespace detail

namespace {

constexpr std::string_view kUnhandledMessage = "Unhandled Error Code";
constexpr std::string_view kUnhandledTitleFirstLine = "UNHANDLED";
constexpr std::string_view kUnhandledTitleSecondLine = "ERROR CODE";

// For a code without a row, lower_bound stops at the next higher row or at the end. The end must
// be tested first, since it cannot be dereferenced.
const detail::ErrorCodeTexts* Find(ErrorCode code) {
    const auto table = detail::ErrorCodeTable();
    const auto it = std::ranges::lower_bound(table, static_cast<std::int32_t>(code), {},
                                             &detail::ErrorCodeTexts::code);
    if (it == table.end() || it->code != code) {
        return nullptr;
    }
    return &*it;
}

}  // namespace

std::string GetErrorMessage(ErrorCode code) {
    const auto* texts = Find(code);
    return std::string(texts != nullptr ? texts->message : kUnhandledMessage);
}

// A row without its own REST text falls back to the ordinary message.
std::string GetWebErrorMessage(ErrorCode code) {
    const auto* texts = Find(code);
    if (texts == nullptr) {
        return std::string(kUnhandledMessage);
    }
    return std::string(texts->webMessage.empty() ? texts->message : texts->webMessage);
}

std::string GetErrorTitleFirstLine(ErrorCode code) {
    const auto* texts = Find(code);
    return std::string(texts != nullptr ? texts->titleFirstLine : kUnhandledTitleFirstLine);
}

std::string GetErrorTitleSecondLine(ErrorCode code) {
    const auto* texts = Find(code);
    return std::string(texts != nullptr ? texts->titleSecondLine : kUnhandledTitleSecondLine);
}

// -1 gives "[E-1]" and 10024 gives "[W-10024]"; zero counts as "W".
std::string GetErrorCodeLabel(ErrorCode code) {
    // The minus sign of a negative number doubles as the separator after "E".
    const auto number = std::to_string(static_cast<std::int32_t>(code));
    return (code < 0 ? "[E" : "[W-") + number + "]";
}

std::string GetErrorCodeLabelAndMessage(ErrorCode code) {
    return GetErrorCodeLabel(code) + " " + GetErrorMessage(code);
}

}  // namespace kesto
