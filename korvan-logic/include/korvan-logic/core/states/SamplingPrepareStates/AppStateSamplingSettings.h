#pragma once

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/core/mixins/AppStateCalibrationAllowed.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan::core {

class StateDomainSamplingPrepare;

// Stand-in until the sampling preparation states are built: shows the empty screen.
class AppStateSamplingSettings : public AppStateLoginAllowed, public AppStateCalibrationAllowed {
public:
    static constexpr const char* kName = "SamplingSettings";

    AppStateSamplingSettings(std::shared_ptr<AppComponents> components, StateDomainSamplingPrepare* domain,
                             std::unique_ptr<WritableSamplingStatus>& status);
    void OnEnter() override;
    void InitScreen() override;
    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return status_; }

private:
    std::unique_ptr<WritableSamplingStatus>& status_;
};

}  // namespace korvan::core
