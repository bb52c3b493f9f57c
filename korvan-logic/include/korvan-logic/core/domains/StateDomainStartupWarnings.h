#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace korvan::core {

// The first domain after switch-on: flash and clock warnings.
class StateDomainStartupWarnings : public StateDomainRegular {
public:
    static constexpr const char* kName = "StartupWarnings";

    StateDomainStartupWarnings(std::shared_ptr<AppComponents> components, AppController* controller);
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;

    void ChangeToStateClockWarning();
};

}  // namespace korvan::core
