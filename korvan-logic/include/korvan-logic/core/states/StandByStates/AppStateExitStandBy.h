#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainStandBy;

// Stand-in until the stand-by states are built: shows the empty screen.
class AppStateExitStandBy : public AppState {
public:
    static constexpr const char* kName = "ExitStandBy";

    AppStateExitStandBy(std::shared_ptr<AppComponents> components, StateDomainStandBy* domain, bool rtcCheck);
    void OnEnter() override;
    bool HasRtcCheck() const { return rtcCheck_; }

private:
    bool rtcCheck_;
};

}  // namespace korvan::core
