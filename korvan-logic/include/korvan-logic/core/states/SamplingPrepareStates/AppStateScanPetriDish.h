#pragma once

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainSamplingPrepare.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/core/mixins/AppStateCalibrationAllowed.h"

namespace korvan::core {

// Stand-in until the sampling preparation states are built: shows the empty screen.
class AppStateScanPetriDish : public AppStateOf<AppStateScanPetriDish, StateDomainSamplingPrepare, AppStateLoginAllowed, AppStateCalibrationAllowed> {
public:
    static constexpr const char* kName = "ScanPetriDish";

    using AppStateOf::AppStateOf;
    void OnEnter() override { InitScreen(); }
    void InitScreen() override { ShowEmptyScreen(); }
    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return GetDomain().GetStatus(); }
};

}  // namespace korvan::core
