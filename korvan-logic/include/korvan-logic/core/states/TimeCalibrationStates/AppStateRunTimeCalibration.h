#pragma once

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/device/time/TimeCalibrationStatus.h"

namespace korvan::core {

class StateDomainTimeCalibration;

// Stand-in until the time calibration states are built: shows the empty screen.
class AppStateRunTimeCalibration : public AppState {
public:
    static constexpr const char* kName = "RunTimeCalibration";

    AppStateRunTimeCalibration(std::shared_ptr<AppComponents> components, StateDomainTimeCalibration* domain,
                               int calibrationType, const std::string& timeServer,
                               std::unique_ptr<TimeCalibrationStatus>& status);
    void OnEnter() override;
    int GetCalibrationTypeValue() const { return calibrationType_; }
    const std::unique_ptr<TimeCalibrationStatus>& GetStatus() const { return status_; }

private:
    int calibrationType_;
    std::unique_ptr<TimeCalibrationStatus>& status_;
};

}  // namespace korvan::core
