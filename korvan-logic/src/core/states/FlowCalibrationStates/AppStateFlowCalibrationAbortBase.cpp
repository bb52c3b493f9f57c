/*
 * Gives the states of a flow calibration their shared abort dialog and carries out the abort.
 * While the head is still starting, YES is hidden and a timer looks again until the head can be
 * stopped. The dialog is kept in the domain and not in the state, so whichever state is current
 * finds the same one.
 */
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateFlowCalibrationAbortBase.h"

#include <sigc++/adaptors/hide.h>

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainFlowCalibration.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/gas/calibration/ProcedureBase.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan::core {

AppStateFlowCalibrationAbortBase::AppStateFlowCalibrationAbortBase() = default;

AppStateFlowCalibrationAbortBase::~AppStateFlowCalibrationAbortBase() = default;

StateDomainFlowCalibration& AppStateFlowCalibrationAbortBase::FlowDomain() const
{
    // The cast is unchecked: a class may derive from this one only if its domain really is a
    // StateDomainFlowCalibration.
    return static_cast<StateDomainFlowCalibration&>(*domain_);
}

std::shared_ptr<local_ui::SvgScreenHandler> AppStateFlowCalibrationAbortBase::GetAbortDialog() const
{
    return FlowDomain().GetAbortDialog();
}

void AppStateFlowCalibrationAbortBase::KeepAbortDialog(std::shared_ptr<local_ui::SvgScreenHandler> dialog)
{
    FlowDomain().SetAbortDialog(dialog);
}

std::shared_ptr<local_ui::SvgScreenHandler> AppStateFlowCalibrationAbortBase::OpenAbortDialog()
{
    return screen_->ShowAbortCalibrationDialog(
        sigc::hide(sigc::mem_fun(*this, &AppStateFlowCalibrationAbortBase::AbortCalibration)),
        sigc::hide(sigc::mem_fun(*this, &AppStateFlowCalibrationAbortBase::CloseAbortDialog)));
}

void AppStateFlowCalibrationAbortBase::OnAbortDialogOpened(local_ui::SvgScreenHandler& dialog)
{
    if (!IsHeadStarting()) {
        return;
    }
    dialog.HideLayer(kYesLayer);
    dialog.Update();
    if (const auto mainloop = components_->GetMainloop()) {
        yesTimer_ = mainloop->CreateTimerTask([this] { return ShowYesOnceBlowing(); }, kYesCheckPeriod);
    }
}

bool AppStateFlowCalibrationAbortBase::IsHeadStarting() const
{
    const auto head = components_->GetSimpleHeadController();
    // Without a head, or without a known state, the empty optional equals neither starting state,
    // so YES is offered at once.
    const auto state = head ? head->GetSimpleHeadState() : std::nullopt;
    return state == gas::SimpleHeadState::StartMeasuring || state == gas::SimpleHeadState::StartCalibrating;
}

// Timer callback: true keeps it running, false ends it. It also ends when the dialog has gone.
bool AppStateFlowCalibrationAbortBase::ShowYesOnceBlowing()
{
    const auto dialog = GetAbortDialog();
    if (!dialog) {
        return false;
    }
    if (IsHeadStarting()) {
        return true;
    }
    dialog->ShowLayer(kYesLayer);
    dialog->Update();
    return false;
}

void AppStateFlowCalibrationAbortBase::AbortCalibration()
{
    // YES is hidden, and its key dead, until the head can be stopped.
    if (yesTimer_ && yesTimer_->IsActive()) {
        return;
    }
    if (audit_) {
        audit_->Write(report::IAudittrailWriter::kCategoryCalibration, "Calibration was aborted by user");
    }
    // Told before the procedure is aborted and the domain left, so whatever those steps set off
    // finds it already noted.
    FlowDomain().EndRowWritten();
    if (procedure_) {
        procedure_->Abort();
    }
    domain_->ChangeToDomainMenuScreen();
}

}  // namespace korvan::core
