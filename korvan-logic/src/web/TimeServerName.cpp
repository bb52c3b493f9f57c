/*
 * Accepts a text as a time server when inet_pton reads it as an IPv4 or IPv6 literal, and
 * otherwise when it is a well-formed host name of dot-separated labels.
 */
#include "korvan-logic/web/TimeServerName.h"

#include <arpa/inet.h>

namespace korvan::web {
namespace {

constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;

bool IsLabelCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool IsHostName(const std::string& text)
{
    std::string name = text;
    // One trailing dot marks a fully qualified name and does not count towards the length; "."
    // alone becomes empty and fails.
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    if (name.empty() || name.size() > kMaxHostName) {
        return false;
    }
    std::size_t labelStart = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        // The extra pass at i == name.size() closes the last label, which has no dot after it.
        if (i == name.size() || name[i] == '.') {
            const std::size_t length = i - labelStart;
            // An empty label is caught first, so name[i - 1] is never read at i = 0.
            if (length == 0 || length > kMaxLabel || name[labelStart] == '-' || name[i - 1] == '-') {
                return false;
            }
            labelStart = i + 1;
        } else if (!IsLabelCharacter(name[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsTimeServerName(const std::string& text)
{
    // inet_pton stops at a NUL: a text with one inside is neither an address nor a name.
    if (text.size() > kMaxHostName + 1 || text.find('\0') != std::string::npos) {
        return false;
    }
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return true;
    }
    return IsHostName(text);
}

}  // namespace korvan::web
