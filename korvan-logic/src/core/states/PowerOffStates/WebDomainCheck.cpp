#include "korvan-logic/core/states/PowerOffStates/WebDomainCheck.h"

#include <easylogging++.h>

#include "korvan-logic/core/DomainCatalogue.h"

namespace korvan::core {

std::optional<std::string> RefuseUnreachableDomain(const std::string& domainName, const std::string& stateName,
                                                   const std::string& ownDomainName)
{
    const DomainFacts* facts = FindDomainFacts(domainName);
    if (facts != nullptr && facts->webReachable) {
        return std::nullopt;
    }
    LOG(ERROR) << "Web tried to change the domain to " << domainName << " from " << stateName << " in "
               << ownDomainName;
    return "It is not possible to change to " + domainName + " from " + stateName + " in " + ownDomainName;
}

}  // namespace korvan::core
