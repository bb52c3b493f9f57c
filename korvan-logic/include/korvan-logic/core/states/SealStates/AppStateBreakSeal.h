#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainSeal;

// Stand-in until the seal states are built: shows the empty screen.
class AppStateBreakSeal : public AppState {
public:
    static constexpr const char* kName = "BreakSeal";

    AppStateBreakSeal(std::shared_ptr<AppComponents> components, StateDomainSeal* domain);
    void OnEnter() override;
};

}  // namespace korvan::core
