#pragma once

#include <memory>

#include "korvan-logic/core/AppState.h"

namespace korvan::gas {
class ISimpleHeadController;
}

namespace korvan::core {

// Lets the web start a flow or a time calibration while the state is shown.
// true means only that the request was handed on; the change is deferred and
// the calibration domains may still refuse.
class AppStateCalibrationAllowed : public virtual AppState {
public:
    ~AppStateCalibrationAllowed() override;

    bool OnWebStartFlowCalibration(
        int calibrationType, bool performAdjustment,
        const std::vector<std::shared_ptr<gas::CalibrationPoint>>& calibrationPoints) override;
    bool OnWebStartTimeCalibration(int calibrationType, const std::string& timeServer) override;

protected:
    // Takes the components from the bound AppState.
    AppStateCalibrationAllowed();
    explicit AppStateCalibrationAllowed(const std::shared_ptr<AppComponents>& components);

    // For the concrete states.
    std::shared_ptr<gas::ISimpleHeadController> headController_;
};

}  // namespace korvan::core
