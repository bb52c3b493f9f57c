#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainFlushMode;

// Stand-in until the flush mode states are built: shows the empty screen.
class AppStateFlushMode : public AppState {
public:
    static constexpr const char* kName = "FlushMode";

    AppStateFlushMode(std::shared_ptr<AppComponents> components, StateDomainFlushMode* domain);
    void OnEnter() override;
};

}  // namespace korvan::core
