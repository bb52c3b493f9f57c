#pragma once

#include "korvan-logic/core/Bracket.h"
#include "korvan-logic/core/StateDomain.h"

namespace kesto {
class IPowerManager;
}
namespace korvan {
class TimeCalibrationStatus;
}

namespace korvan::core {

// Time calibration against a network time server. From entry to exit the
// power state machine is in calibration.
class StateDomainTimeCalibration : public StateDomainRegular {
public:
    static constexpr const char* kName = "TimeCalibration";
    // Progress status of a calibration that an error ended, reported while the
    // instrument shows that error (1 measuring and 2 result are the domain's own).
    static constexpr int kFailedStatus = 3;

    StateDomainTimeCalibration(std::shared_ptr<AppComponents> components, AppController* controller,
                               int calibrationType, const std::string& timeServer);
    static constexpr kesto::ErrorCode kPowerManagerRefusedCalibration = static_cast<kesto::ErrorCode>(-11391);

    ~StateDomainTimeCalibration() override;
    void OnEnter() override;
    // Asks for calibration once more; only this answer counts.
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;
    void OnExit() override;

    void ChangeToStateTimeCalibrationFinished();
    void SetCalibrationStatus(int status) { calibrationStatus_ = status; }
    int GetCalibrationStatus() const { return calibrationStatus_; }
    int GetCalibrationType() const { return calibrationType_; }
    const TimeCalibrationStatus& GetStatus() const { return *status_; }

private:
    int calibrationType_;
    std::string timeServer_;
    kesto::IPowerManager* powerManager_;
    // Ends the power manager's calibration period, on exit or destruction.
    Bracket calibrationPeriod_;
    std::unique_ptr<TimeCalibrationStatus> status_;
    int calibrationStatus_ = 0;
};

}  // namespace korvan::core
