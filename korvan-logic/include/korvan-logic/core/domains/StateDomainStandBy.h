#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace korvan::core {

// Stand-by, with or without external power, and the way back.
class StateDomainStandBy : public StateDomainRegular {
public:
    static constexpr const char* kName = "StandBy";

    StateDomainStandBy(std::shared_ptr<AppComponents> components, AppController* controller);
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;

    void ChangeToStateEnterStandBy();
    void ChangeToStateStandBy();
    void ChangeToStateStandByWithPower();
    void ChangeToStateExitStandBy();
    void ChangeToStateExitStandByWithRtcCheck();
};

}  // namespace korvan::core
