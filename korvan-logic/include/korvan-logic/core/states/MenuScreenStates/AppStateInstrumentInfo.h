#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainMenuScreen;

// Stand-in until the menu states are built: shows the empty screen.
class AppStateInstrumentInfo : public AppState {
public:
    static constexpr const char* kName = "InstrumentInfo";

    AppStateInstrumentInfo(std::shared_ptr<AppComponents> components, StateDomainMenuScreen* domain);
    void OnEnter() override;
};

}  // namespace korvan::core
