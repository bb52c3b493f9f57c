#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainStartupWarnings;

// Stand-in until the start-up warning states are built: shows the empty screen.
class AppStateClockWarning : public AppState {
public:
    static constexpr const char* kName = "ClockWarning";

    AppStateClockWarning(std::shared_ptr<AppComponents> components, StateDomainStartupWarnings* domain);
    void OnEnter() override;
};

}  // namespace korvan::core
