#pragma once

#include <memory>
#include <string>

#include "kesto-utils/Types.h"
#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainFlowCalibration.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateFlowCalibrationAbortBase.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"

namespace korvan {
class AnemometerController;
struct AnemometerDeviceInformation;
namespace report {
class IAudittrailWriter;
}
}  // namespace korvan

namespace korvan::core {

// Connects the anemometer and waits for its initialisation, then checks that it
// answers with its device information, suits the point's flow and is within
// its own calibration. Then the point is adjusted (As-Left with adjustment) or
// calibrated. An expired anemometer is logged, audited as a warning and put to
// the operator (CONTINUE or ABORT). The web's confirmation counts only where
// the operator's CONTINUE does, on the expired dialog: a calibration never runs
// against an anemometer that was not checked.
class AppStateCheckAnemometer
    : public AppStateOf<AppStateCheckAnemometer, StateDomainFlowCalibration, AppStateGas,
                        AppStateFlowCalibrationAbortBase> {
public:
    static constexpr const char* kName = "CheckAnemometer";

    AppStateCheckAnemometer(std::shared_ptr<AppComponents> components, StateDomainFlowCalibration* domain,
                            int calibrationType, bool performAdjustment, std::shared_ptr<gas::CalibrationPoint> point,
                            std::shared_ptr<report::IAudittrailWriter> auditWriter);
    void OnEnter() override;
    void OnWebConfirmDialog() override;
    std::optional<int> GetCalibrationType() const override { return calibrationType_; }
    void ShowStateScreen() override;

    std::shared_ptr<gas::CalibrationPoint> GetCalibrationPoint() const { return point_; }
    bool IsExpired() const { return expired_; }

    // The end of the anemometer's own calibration: its calibration date plus its
    // interval in days, counted in 64 bits. A date with a UTC offset ("+0100",
    // "+01:00") is read with it; a text that is no date gives 0 (expired).
    static kesto::DateTime GetCalibrationExpirationDate(const AnemometerDeviceInformation& info);
    static kesto::DateTime ParseCalibrationDate(const std::string& text);

private:
    void OnCheckAnemometer();
    void ContinueCalibration();
    void ContinueAnyway();

    std::shared_ptr<AnemometerController> anemometer_;
    std::shared_ptr<gas::CalibrationPoint> point_;
    int calibrationType_;
    bool performAdjustment_;
    float minimumFlow_ = 25.0F;
    bool expired_ = false;
};

}  // namespace korvan::core
