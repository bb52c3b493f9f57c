#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvan::web {

// The name a Host header gives, without its port, in lower case and without
// the brackets of an IPv6 address; nothing for a value no client sends.
std::optional<std::string> HostName(std::string_view hostHeader);

// True when a Host header names this instrument: one of its interface
// addresses, its host name, "localhost", 127.0.0.1 or [::1], with any port. A
// page of another site that its DNS points at this instrument names that site
// instead, and is refused.
bool NamesThisInstrument(std::string_view hostHeader);

}  // namespace korvan::web
