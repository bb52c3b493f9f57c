#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainSimpleHeadInitialization;

// Stand-in until the head initialisation states are built: shows the empty screen.
class AppStateSimpleHeadChecks : public AppState {
public:
    static constexpr const char* kName = "SimpleHeadChecks";

    AppStateSimpleHeadChecks(std::shared_ptr<AppComponents> components, StateDomainSimpleHeadInitialization* domain,
                             bool force);
    void OnEnter() override;
    bool IsForced() const { return force_; }

private:
    bool force_;
};

}  // namespace korvan::core
