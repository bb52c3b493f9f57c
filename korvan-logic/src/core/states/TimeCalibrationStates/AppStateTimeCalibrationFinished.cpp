/*
 * Shows the outcome of a time calibration and waits for it to be confirmed. On entry the result in
 * the shared status is evaluated, written to the audit trail and turned into a screen index, and
 * the procedure is closed in the report store. The button on the screen, the power button and the
 * web confirmation then lead alike to the menu screen.
 */
#include "korvan-logic/core/states/TimeCalibrationStates/AppStateTimeCalibrationFinished.h"

#include <sigc++/adaptors/hide.h>

#include <utility>

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"

namespace korvan::core {

AppStateTimeCalibrationFinished::AppStateTimeCalibrationFinished(
    std::shared_ptr<AppComponents> components, StateDomainTimeCalibration* domain,
    std::unique_ptr<TimeCalibrationStatus>& status, std::shared_ptr<report::IAudittrailWriter> auditWriter,
    const std::string& timeServer) :
    AppStateOf(components, domain), status_(status), audit_(std::move(auditWriter)), timeServer_(timeServer)
{
    const auto settings = components_->GetSettings();
    if (settings && settings->GetSettingsRepository()) {
        indicatePassFail_ =
            settings->GetSettingsRepository()->GetSettings().GetValue<bool>("IndicatePassFailCalibration");
    }
}

// A missing status or result counts as failed and gives index 1, whatever the setting. A passed
// result gives 0 with the pass/fail indication on, and 2 with the neutral text "finished" when it
// is off.
int AppStateTimeCalibrationFinished::EvaluateResult()
{
    const auto result = status_ ? status_->GetResult() : std::nullopt;
    const bool passed = result && result->passed;
    int index = 1;
    const char* text = "Time calibration failed";
    if (passed) {
        index = indicatePassFail_ ? 0 : 2;
        text = indicatePassFail_ ? "Time calibration passed" : "Time calibration finished";
    }
    if (audit_) {
        audit_->WriteWithParameter(report::IAudittrailWriter::kCategoryCalibration, text, timeServer_);
    }
    // Its result is its end: the screen that shows it holds nothing under way.
    if (const auto store = components_->GetReportStore()) {
        store->EndProcedure(report::IReportStore::Procedure::kTimeCalibration);
    }
    return index;
}

void AppStateTimeCalibrationFinished::OnEnter()
{
    // Evaluated before the screen is drawn, because InitScreen passes the index on.
    resultIndex_ = EvaluateResult();
    GetDomain().SetCalibrationStatus(2);
    InitScreen();
}

void AppStateTimeCalibrationFinished::InitScreen()
{
    if (screen_) {
        resultScreen_ = screen_->ShowTimeCalibrationResultScreen(
            resultIndex_, sigc::hide(sigc::mem_fun(*this, &AppStateTimeCalibrationFinished::Leave)));
    }
    if (resultScreen_) {
        resultScreen_->ShowLayer("$[Button]");
        resultScreen_->Update();
    }
}

void AppStateTimeCalibrationFinished::OnExit()
{
    AppStateLoginAllowed::OnExit();
    // Done on exit rather than in Leave, so the status is reset whichever way the state ends.
    GetDomain().SetCalibrationStatus(0);
}

void AppStateTimeCalibrationFinished::OnPowerButtonPressed()
{
    Leave();
}

void AppStateTimeCalibrationFinished::OnWebConfirmDialog()
{
    Leave();
}

void AppStateTimeCalibrationFinished::Leave()
{
    domain_->ChangeToDomainMenuScreen();
}

}  // namespace korvan::core
