#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace korvan::core {

// Breaking the seal of a sealed instrument; the inactivity timer is off.
class StateDomainSeal : public StateDomainRegular {
public:
    static constexpr const char* kName = "Seal";

    StateDomainSeal(std::shared_ptr<AppComponents> components, AppController* controller);
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;
};

}  // namespace korvan::core
