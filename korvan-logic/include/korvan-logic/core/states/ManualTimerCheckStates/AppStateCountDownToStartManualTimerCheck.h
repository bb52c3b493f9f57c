#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainManualTimerCheck;

// Stand-in until the manual timer check states are built: shows the empty screen.
class AppStateCountDownToStartManualTimerCheck : public AppState {
public:
    static constexpr const char* kName = "CountDownToStartManualTimerCheck";

    AppStateCountDownToStartManualTimerCheck(std::shared_ptr<AppComponents> components,
                                             StateDomainManualTimerCheck* domain);
    void OnEnter() override;
};

}  // namespace korvan::core
