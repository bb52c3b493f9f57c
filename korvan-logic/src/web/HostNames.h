#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::web {

// The name a Host header gives, without its port, in lower case and without
// the brackets of an IPv6 address; nothing for a value no client sends (a port
// that is no TCP port among them).
std::optional<std::string> HostName(std::string_view hostHeader);

// True when a Host header names this instrument, with any port: "localhost",
// 127.0.0.1, [::1], one of its interface addresses, its host name with and
// without ".local" (its mDNS name), its fully qualified name as the host's own
// configuration gives it, and the names the application configuration adds.
//
// Every one of these comes from what the instrument itself holds; none from an
// answer it receives. A page of another site whose DNS points at this
// instrument (DNS rebinding) names that site, and a reverse or alias answer is
// exactly what such a site controls. Nothing a request sends starts a look-up:
// an unknown name only makes the local sources be read again, at most once a
// second, so that a new lease's address is taken up.
bool NamesThisInstrument(std::string_view hostHeader);

// The names the site reaches the instrument by, from the application
// configuration; reads every source at once.
void SetConfiguredOwnNames(const std::vector<std::string>& names);

// The fully qualified names of the host in a hosts file: the names on a line
// that also names the host itself whose first label is the host name (the
// usual "127.0.1.1 korvan-7.lab.example korvan-7"). Other names on that line
// are aliases, not the host's name.
std::vector<std::string> FullNamesInHostsFile(std::string_view text, std::string_view hostName);

// The host's domain in a resolver configuration: its "domain" line, else the
// first domain of its "search" line (the last of either kind counts).
std::optional<std::string> DomainInResolverConfiguration(std::string_view text);

// Tests: the hosts file and the resolver configuration to read in place of
// the system's; every source is read again before it returns.
void SetOwnNameFilesForTesting(std::string hostsFile, std::string resolverFile);

}  // namespace korvan::web
