#pragma once

#include <optional>
#include <string>

namespace korvan::core {

// For the states that leave power-off or stand-by on the web's request:
// refuses a domain the web may not request, before anything is woken, with the
// usual refusal text. Empty when the name may be requested.
std::optional<std::string> RefuseUnreachableDomain(const std::string& domainName, const std::string& stateName,
                                                   const std::string& ownDomainName);

}  // namespace korvan::core
