#pragma once

#include <memory>
#include <optional>
#include <string>

#include "korvan-logic/core/AppState.h"

namespace kesto {
class ITimerTask;
class LedStatusToken;
}  // namespace kesto

namespace korvan::core {

class StateDomainStandBy;

// Stand-by while external power is present: the board stays up; losing the
// power leads to the suspended stand-by.
class AppStateStandByWithPower : public AppState {
public:
    static constexpr const char* kName = "StandByWithPower";

    AppStateStandByWithPower(std::shared_ptr<AppComponents> components, StateDomainStandBy* domain);
    ~AppStateStandByWithPower() override;

    void OnEnter() override;
    void OnPowerButtonPressed() override;
    std::optional<std::string> TryTransitionTo(const std::string& domainName) override;
    bool OnTick();

private:
    StateDomainStandBy* standByDomain_;
    std::unique_ptr<kesto::ITimerTask> tickTask_;
    std::shared_ptr<kesto::LedStatusToken> ledToken_;
};

}  // namespace korvan::core
