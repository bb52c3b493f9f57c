#pragma once

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateGas.h"

namespace korvan::core {

class StateDomainLeakTest;

// Stand-in until the leak test states are built: shows the empty screen.
class AppStateShowLeakTestResult : public AppStateGas {
public:
    static constexpr const char* kName = "ShowLeakTestResult";

    AppStateShowLeakTestResult(std::shared_ptr<AppComponents> components, StateDomainLeakTest* domain);
    void OnEnter() override;
};

}  // namespace korvan::core
