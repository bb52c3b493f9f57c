#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace korvan::core {

// Flush mode of the sampling head; named "FlushModeState" after its state.
class StateDomainFlushMode : public StateDomainRegular {
public:
    static constexpr const char* kName = "FlushModeState";

    StateDomainFlushMode(std::shared_ptr<AppComponents> components, AppController* controller);
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;
};

}  // namespace korvan::core
