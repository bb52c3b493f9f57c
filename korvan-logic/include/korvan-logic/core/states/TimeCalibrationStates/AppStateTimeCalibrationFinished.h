#pragma once

#include <memory>
#include <string>

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainTimeCalibration.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/device/time/TimeCalibrationStatus.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan::local_ui {
class SvgScreenHandler;
}

namespace korvan::core {

// The end of a time calibration: judges the result, audits it (category
// Calibration, the time server as its parameter) and shows it until OK, the
// power button or the web's confirmation leads to the menu. The web's progress
// reads status 2 while the result is shown. Without a complete measurement the
// calibration counts as failed. The calibration is over: the result holds no
// login, and a web login is taken with the result staying on screen.
class AppStateTimeCalibrationFinished
    : public AppStateOf<AppStateTimeCalibrationFinished, StateDomainTimeCalibration, AppStateLoginAllowed> {
public:
    static constexpr const char* kName = "TimeCalibrationFinished";

    AppStateTimeCalibrationFinished(std::shared_ptr<AppComponents> components, StateDomainTimeCalibration* domain,
                                    std::unique_ptr<TimeCalibrationStatus>& status,
                                    std::shared_ptr<report::IAudittrailWriter> auditWriter,
                                    const std::string& timeServer);
    void OnEnter() override;
    void OnExit() override;
    void OnPowerButtonPressed() override;
    void OnWebConfirmDialog() override;
    bool HoldsLogin() const override { return false; }
    void InitScreen() override;
    void OnWebLoggedIn() override {}

    const std::unique_ptr<TimeCalibrationStatus>& GetStatus() const { return status_; }
    // 0 passed, 1 failed, 2 finished (passed without the pass/fail indication).
    int EvaluateResult();

private:
    void Leave();

    std::shared_ptr<local_ui::SvgScreenHandler> resultScreen_;
    std::unique_ptr<TimeCalibrationStatus>& status_;
    bool indicatePassFail_ = true;
    int resultIndex_ = 1;
    std::shared_ptr<report::IAudittrailWriter> audit_;
    std::string timeServer_;
};

}  // namespace korvan::core
