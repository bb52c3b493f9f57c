#include "korvan-logic/core/states/SamplingRunningStates/AppStateRemovePetriDish.h"

#include <utility>

#include <sigc++/adaptors/hide.h>

#include "kesto-settings/SettingsNode.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/TaskContext.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/SamplingRecord.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/report/LaterRows.h"
#include "korvan-logic/report/NamedActor.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"

namespace korvan::core {

AppStateRemovePetriDish::AppStateRemovePetriDish(std::shared_ptr<AppComponents> components,
                                                 StateDomainSamplingRunning* domain,
                                                 std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    AppStateLoginAllowed(components),
    owner_(domain),
    status_(status)
{
}

AppStateRemovePetriDish::~AppStateRemovePetriDish() = default;

bool AppStateRemovePetriDish::IsReminderWanted() const
{
    if (!owner_->IsInteractive()) {
        return false;
    }
    if (!settings_ || !settings_->GetSettingsRepository()) {
        return true;
    }
    return settings_->GetSettingsRepository()->GetSettings().GetValue<bool>("ShowReminderScreenRemovePetriDish");
}

void AppStateRemovePetriDish::OnEnter()
{
    // The run has ended: its result is kept now, not when the plate is out.
    // A stop while the reminder waits finds it finished.
    if (status_) {
        RecordFinishedRun(*components_, *status_);
    }
    if (!IsReminderWanted()) {
        owner_->ChangeToDomainSamplingDoneNonInteractive();
        return;
    }
    InitScreen();
}

void AppStateRemovePetriDish::InitScreen()
{
    dialog_.reset();
    const auto repository = components_->GetSvgScreenRepository();
    if (!repository) {
        LOG(ERROR) << "No screens: the plate-removal reminder cannot be shown";
        return;
    }
    repository->GetScreen(kScreenName)->ShowWithCallbacks(
        {{"OK", sigc::hide(sigc::mem_fun(*this, &AppStateRemovePetriDish::OnPlateRemoved))},
         {"left", sigc::hide(sigc::mem_fun(*this, &AppStateRemovePetriDish::OnReportFailureRequested))}});
}

void AppStateRemovePetriDish::OnPlateRemoved()
{
    if (!status_) {
        return;  // already handed on
    }
    if (audittrailWriter_) {
        // The run's row, whoever holds the login when the plate comes out.
        const auto& starter = owner_->GetOwner();
        const kesto::TaskContext::Scope scope(starter && starter->actor ? starter->actor : report::Nobody());
        audittrailWriter_->Write(report::IAudittrailWriter::kCategoryTechnical, report::later_rows::kPlateRemoved);
    }
    owner_->ChangeToDomainSamplingDone();
}

void AppStateRemovePetriDish::OnReportFailureRequested()
{
    OnPowerButtonPressed();
}

void AppStateRemovePetriDish::OnPowerButtonPressed()
{
    if (dialog_) {
        // The dialog closes as with NO: a dialog left on the display with no
        // state listening to it would only invite a useless answer.
        OnReportFailureDeclined();
        return;
    }
    if (!screen_) {
        return;
    }
    dialog_ = screen_->ShowReportSamplingFailureDialog(
        sigc::hide(sigc::mem_fun(*this, &AppStateRemovePetriDish::OnReportFailureConfirmed)),
        sigc::hide(sigc::mem_fun(*this, &AppStateRemovePetriDish::OnReportFailureDeclined)));
}

void AppStateRemovePetriDish::OnReportFailureConfirmed()
{
    if (!status_) {
        return;
    }
    // The result reported now takes the place of the one kept at the run's
    // end: the results screen stores it, with its note, as the run's newest
    // record.
    if (status_->IndicateFailure()) {
        status_->recorded.reset();
    }
    owner_->ChangeToStateSamplingNote();
}

void AppStateRemovePetriDish::OnReportFailureDeclined()
{
    dialog_.reset();
    OnEnter();
}

void AppStateRemovePetriDish::OnError(kesto::ErrorCode code)
{
    LOG(WARNING) << "Error " << static_cast<int>(code) << " kept until the finished run is archived";
    if (status_) {
        status_->KeepLateError(code);
    }
}

void AppStateRemovePetriDish::OnHeadError(const gas::Exception& exception)
{
    LOG(WARNING) << "Head error kept until the finished run is archived";
    if (status_) {
        status_->KeepLateHeadException(exception);
    }
}

}  // namespace korvan::core
