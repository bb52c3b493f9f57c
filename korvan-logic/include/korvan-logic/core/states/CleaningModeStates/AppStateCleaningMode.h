#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainCleaningMode;

// Stand-in until the cleaning mode states are built: shows the empty screen.
class AppStateCleaningMode : public AppState {
public:
    static constexpr const char* kName = "CleaningMode";

    AppStateCleaningMode(std::shared_ptr<AppComponents> components, StateDomainCleaningMode* domain);
    void OnEnter() override;
};

}  // namespace korvan::core
