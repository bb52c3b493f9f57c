#pragma once

#include <memory>
#include <optional>
#include <string>

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/simple-head-power/ISimpleHeadPower.h"

namespace kesto {
class ITimerTask;
}

namespace korvan::core {

class StateDomainStandBy;

// Shows the stand-by notice, switches the head off and dims the display; once
// both are done the panel goes off and stand-by begins, with or without
// external power.
class AppStateEnterStandBy : public AppState {
public:
    static constexpr const char* kName = "EnterStandBy";

    AppStateEnterStandBy(std::shared_ptr<AppComponents> components, StateDomainStandBy* domain);
    ~AppStateEnterStandBy() override;

    void OnEnter() override;
    void OnPowerButtonPressed() override;
    std::optional<std::string> TryTransitionTo(const std::string& domainName) override;

    void OnSimpleHeadPowerStateChanged(SimpleHeadPowerStateId state);
    void FinishedDimmingDisplay();
    bool EnterStandBy();

private:
    StateDomainStandBy* standByDomain_;
    std::unique_ptr<kesto::ITimerTask> standByTask_;
    bool headIsOff_ = false;
};

}  // namespace korvan::core
