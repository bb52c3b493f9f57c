#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "korvan-logic/core/AppState.h"

namespace kesto {
class LedStatusToken;
}

namespace korvan::core {

class StateDomainStandBy;

// Stand-by without external power: the board is suspended inside the entry;
// when it runs again the instrument wakes up.
class AppStateStandBy : public AppState {
public:
    static constexpr const char* kName = "StandBy";

    AppStateStandBy(std::shared_ptr<AppComponents> components, StateDomainStandBy* domain);
    ~AppStateStandBy() override;

    void OnEnter() override;
    void OnPowerButtonPressed() override;
    std::optional<std::string> TryTransitionTo(const std::string& domainName) override;

private:
    std::chrono::milliseconds wakeUpDelay_{100};
    StateDomainStandBy* standByDomain_;
    std::shared_ptr<kesto::LedStatusToken> ledToken_;
};

}  // namespace korvan::core
