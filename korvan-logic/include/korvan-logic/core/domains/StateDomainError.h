#pragma once

#include "korvan-logic/core/StateDomain.h"
#include "korvan-logic/gas/Exception.h"

namespace korvan::core {

// Shows an error that stops the instrument. While it is current the controller
// leaves it only for power-off or the start-up warnings.
class StateDomainError : public StateDomain {
public:
    static constexpr const char* kName = "Error";

    StateDomainError(std::shared_ptr<AppComponents> components, AppController* controller, kesto::ErrorCode code,
                     std::optional<gas::Exception> headException);
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;

    kesto::ErrorCode GetCode() const { return code_; }
    const std::optional<gas::Exception>& GetHeadException() const { return headException_; }
    // The calibration type of a time calibration that this error ended: a
    // remote caller following its progress learns of the failure from it.
    void SetEndedTimeCalibration(int calibrationType) { endedTimeCalibration_ = calibrationType; }
    const std::optional<int>& GetEndedTimeCalibration() const { return endedTimeCalibration_; }

private:
    kesto::ErrorCode code_;
    std::optional<gas::Exception> headException_;
    std::optional<int> endedTimeCalibration_;
};

}  // namespace korvan::core
