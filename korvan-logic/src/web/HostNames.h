#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::web {

// The name a Host header gives, without its port, in lower case and without
// the brackets of an IPv6 address; nothing for a value no client sends.
std::optional<std::string> HostName(std::string_view hostHeader);

// True when a Host header names this instrument, with any port: "localhost",
// 127.0.0.1, [::1], one of its interface addresses, its host name with and
// without ".local" (its mDNS name), and the names the site's resolver holds
// for it: the canonical name and aliases of its host name (a hosts file or
// the site's DNS) and the reverse name of each of its addresses (what the
// site's DHCP registered). A page of another site that its own DNS points at
// this instrument names that site instead, and is refused: a name is never
// taken as the instrument's because it resolves to one of its addresses,
// which is exactly what such a page arranges.
bool NamesThisInstrument(std::string_view hostHeader);

// What the resolver knows of the instrument: given its host name and its
// addresses (text), the further names that are its own.
using NameLookup = std::function<std::vector<std::string>(const std::string& hostName,
                                                          const std::vector<std::string>& addresses)>;

// Starts reading the names (the resolver may take seconds), so that the first
// request finds them ready.
void PrimeOwnNames();

// Tests: replaces the resolver's part (empty: the system's) and reads every
// name again before it returns.
void SetNameLookupForTesting(NameLookup lookup);

}  // namespace korvan::web
