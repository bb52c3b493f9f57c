#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace kesto {
class LedStatusToken;
}

namespace korvan::core {

// Flush mode of the sampling head; named "FlushModeState" after its state. The
// status LED shows busy from the creation of its state until the domain is
// destroyed.
class StateDomainFlushMode : public StateDomainRegular {
public:
    static constexpr const char* kName = "FlushModeState";

    StateDomainFlushMode(std::shared_ptr<AppComponents> components, AppController* controller);
    ~StateDomainFlushMode() override;
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;

private:
    std::shared_ptr<kesto::LedStatusToken> busyIndication_;
};

}  // namespace korvan::core
