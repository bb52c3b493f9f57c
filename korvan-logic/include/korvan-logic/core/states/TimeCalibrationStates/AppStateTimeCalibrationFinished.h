#pragma once

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/device/time/TimeCalibrationStatus.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan::core {

class StateDomainTimeCalibration;

// Stand-in until the time calibration states are built: shows the empty screen.
class AppStateTimeCalibrationFinished : public AppState {
public:
    static constexpr const char* kName = "TimeCalibrationFinished";

    AppStateTimeCalibrationFinished(std::shared_ptr<AppComponents> components, StateDomainTimeCalibration* domain,
                                    std::unique_ptr<TimeCalibrationStatus>& status,
                                    std::shared_ptr<report::IAudittrailWriter> auditWriter,
                                    const std::string& timeServer);
    void OnEnter() override;
    const std::unique_ptr<TimeCalibrationStatus>& GetStatus() const { return status_; }

private:
    std::unique_ptr<TimeCalibrationStatus>& status_;
};

}  // namespace korvan::core
