#pragma once

#include <memory>
#include <optional>
#include <string>

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainFlowCalibration.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateFlowCalibrationAbortBase.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"

namespace korvan::core {

// The first state of every calibration point: picks the anemometer for the
// point's flow and asks for the point's lid with that anemometer on top. OK or
// the web's confirmation goes on to the anemometer check. A flow below the
// anemometer's minimum ("PellanMinFlow") ends the run with -74957.
class AppStateFlowCalibrationPreset
    : public AppStateOf<AppStateFlowCalibrationPreset, StateDomainFlowCalibration, AppStateGas,
                        AppStateFlowCalibrationAbortBase> {
public:
    static constexpr const char* kName = "CalibrationPreset";
    static constexpr float kDefaultMinimumFlow = 25.0F;

    AppStateFlowCalibrationPreset(std::shared_ptr<AppComponents> components, StateDomainFlowCalibration* domain,
                                  std::shared_ptr<gas::CalibrationPoint> point);
    void OnEnter() override;
    void OnWebConfirmDialog() override;
    void ShowStateScreen() override;

    std::shared_ptr<gas::CalibrationPoint> GetCalibrationPoint() const { return point_; }
    // The anemometer's display name, or none (logged) when the flow is too low for it.
    std::optional<std::string> GetAppropriateAnemometer() const;

private:
    void Confirm();

    std::shared_ptr<gas::CalibrationPoint> point_;
    float minimumFlow_ = kDefaultMinimumFlow;
};

}  // namespace korvan::core
