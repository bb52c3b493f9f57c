/*
 * Orders, lowercases and replaces text byte by byte. The comparison and ToLower share LowerByte,
 * so they agree on which letters are equal.
 */
#include "kesto-utils/StringUtils.h"

#include <algorithm>
#include <cctype>

namespace kesto {
namespace {

int LowerByte(char c)
{
    // Passing a negative char to std::tolower is undefined, hence the cast.
    return std::tolower(static_cast<unsigned char>(c));
}

}  // namespace

bool CaseInsensitiveCompare::operator()(const std::string& left, const std::string& right) const
{
    const std::size_t common = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < common; ++i) {
        const int l = LowerByte(left[i]);
        const int r = LowerByte(right[i]);
        if (l != r) {
            return l < r;
        }
    }
    // With an equal common part the shorter text sorts first: "ab" before "ABC".
    return left.size() < right.size();
}

std::string ToLower(const std::string& text)
{
    std::string result(text);
    for (char& c : result) {
        c = static_cast<char>(LowerByte(c));
    }
    return result;
}

std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to)
{
    std::string result(text);
    // An empty pattern matches at any position, so the loop below would not end.
    if (from.empty()) {
        return result;
    }
    std::size_t position = 0;
    while ((position = result.find(from, position)) != std::string::npos) {
        result.replace(position, from.size(), to);
        // Skips the inserted text; otherwise replacing "a" with "aa" would go on forever.
        position += to.size();
    }
    return result;
}

}  // namespace kesto
