#pragma once

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/core/mixins/AppStateGas.h"

namespace korvan::core {

// Stand-in until the running sampling states are built: shows the empty screen.
class AppStateSamplingDelay : public AppStateOf<AppStateSamplingDelay, StateDomainSamplingRunning, AppStateGas> {
public:
    static constexpr const char* kName = "SamplingDelay";

    using AppStateOf::AppStateOf;
    void OnEnter() override { ShowEmptyScreen(); }
    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return GetDomain().GetStatus(); }
};

}  // namespace korvan::core
