#pragma once

#include <map>
#include <string>

namespace kesto {

// Orders texts byte by byte after tolower, so "Mail" and "mail" are the same key.
struct CaseInsensitiveCompare {
    bool operator()(const std::string& left, const std::string& right) const;
};

template <typename Value>
using CaseInsensitiveStringMap = std::map<std::string, Value, CaseInsensitiveCompare>;

// Copy of text with every byte passed through tolower.
std::string ToLower(const std::string& text);

// Copy of text with every occurrence of from replaced by to, scanning left to
// right; inserted text is never searched again. from must not be empty (an
// empty from returns text unchanged).
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to);

}  // namespace kesto
