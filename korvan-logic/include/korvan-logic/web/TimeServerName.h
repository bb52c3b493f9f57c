#pragma once

#include <string>

namespace korvan::web {

// Whether text names a time server the way the instrument accepts one: an IPv4
// or IPv6 address literal, or a host name of dot-separated labels of letters,
// digits and "-" (1 to 63 characters, not beginning or ending with "-"), at
// most 253 characters, with an optional final dot. Blanks, shell characters,
// ports and anything else are refused.
bool IsTimeServerName(const std::string& text);

}  // namespace korvan::web
