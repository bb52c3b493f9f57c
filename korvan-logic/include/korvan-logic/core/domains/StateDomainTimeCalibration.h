#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace korvan {
class TimeCalibrationStatus;
}

namespace korvan::core {

// Time calibration against a network time server.
class StateDomainTimeCalibration : public StateDomainRegular {
public:
    static constexpr const char* kName = "TimeCalibration";

    StateDomainTimeCalibration(std::shared_ptr<AppComponents> components, AppController* controller,
                               int calibrationType, const std::string& timeServer);
    ~StateDomainTimeCalibration() override;
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;

    void ChangeToStateTimeCalibrationFinished();
    void SetCalibrationStatus(int status) { calibrationStatus_ = status; }
    int GetCalibrationStatus() const { return calibrationStatus_; }
    const TimeCalibrationStatus& GetStatus() const { return *status_; }

private:
    int calibrationType_;
    std::string timeServer_;
    std::unique_ptr<TimeCalibrationStatus> status_;
    int calibrationStatus_ = 0;
};

}  // namespace korvan::core
