#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace korvan::core {

// Application start: leads to login, sampling preparation or power-off.
class StateDomainAppStart : public StateDomainRegular {
public:
    static constexpr const char* kName = "AppStart";

    StateDomainAppStart(std::shared_ptr<AppComponents> components, AppController* controller);
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;
};

}  // namespace korvan::core
