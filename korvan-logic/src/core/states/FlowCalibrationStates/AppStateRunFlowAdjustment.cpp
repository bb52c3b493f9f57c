/*
 * Runs the shared adjustment procedure for one calibration point and moves on to calibrating that
 * point. OnEnter first sends the domain through the head initialization, and OnReEnter then starts
 * the procedure, whose callbacks report steps, errors and the end. Leaving the state early aborts
 * a procedure that still runs.
 */
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateRunFlowAdjustment.h"

#include <libintl.h>

#include <utility>

#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/gas/calibration/AdjustmentProcedure.h"
#include "korvan-logic/local_ui/Screen.h"

namespace korvan::core {

AppStateRunFlowAdjustment::AppStateRunFlowAdjustment(std::shared_ptr<AppComponents> components,
                                                     std::shared_ptr<gas::AdjustmentStatus> adjustmentStatus,
                                                     StateDomainFlowCalibration* domain, int calibrationType,
                                                     std::shared_ptr<gas::CalibrationPoint> point) :
    AppStateOf(std::move(components), domain),
    calibrationType_(calibrationType),
    point_(std::move(point)),
    procedure_(components_->GetAdjustmentProcedure()),
    adjustmentStatus_(std::move(adjustmentStatus))
{
    // Registers the procedure with the base class as the one that belongs to this state's abort.
    SetAbortedProcedure(procedure_);
}

void AppStateRunFlowAdjustment::OnEnter()
{
    domain_->EnterSubroutineDomainSimpleHeadInitialization(false);
}

void AppStateRunFlowAdjustment::OnReEnter()
{
    ShowStateScreen();
    // A later re-entry only redraws the screen; starting again would restart the shared procedure
    // in the middle of its run.
    if (started_) {
        return;
    }
    started_ = true;
    GetDomain().SetCalibrationStatus(1);
    if (!procedure_) {
        LOG(ERROR) << "No procedure to run";
        return;
    }
    procedure_->Start(adjustmentStatus_, calibrationType_, point_,
                      sigc::mem_fun(*this, &AppStateRunFlowAdjustment::OnStepStarted),
                      sigc::mem_fun(*this, &AppStateRunFlowAdjustment::OnError),
                      sigc::mem_fun(*this, &AppStateRunFlowAdjustment::OnHeadError),
                      sigc::mem_fun(*this, &AppStateRunFlowAdjustment::OnAdjustmentDone));
}

void AppStateRunFlowAdjustment::OnExit()
{
    // Left without the procedure's end (an error delivered to the state, another
    // domain): the shared procedure must not drive the blower without an owner.
    if (started_ && procedure_ && procedure_->IsRunning()) {
        procedure_->Abort();
    }
}

void AppStateRunFlowAdjustment::OnHeadError(const gas::Exception& exception)
{
    GetDomain().SetCalibrationStatus(2);
    domain_->ChangeToDomainHeadError(exception);
}

void AppStateRunFlowAdjustment::OnError(kesto::ErrorCode code)
{
    GetDomain().SetCalibrationStatus(2);
    domain_->ChangeToDomainError(code);
}

std::optional<int> AppStateRunFlowAdjustment::GetCalibrationType() const
{
    // The status object's type takes precedence over the one given at construction.
    return adjustmentStatus_ ? adjustmentStatus_->GetCalibrationType() : calibrationType_;
}

void AppStateRunFlowAdjustment::ShowStateScreen()
{
    if (IsAbortDialogShown() || !screen_) {
        return;
    }
    // Steps are counted from 0 inside and from 1 on the screen, so index 2 is shown as step 3.
    screen_->ShowStepInfoScreen(gettext("ADJUSTMENT STEP"), gettext("PRE:ADJUSTMENT STEP"),
                                gettext("POST:ADJUSTMENT STEP"), static_cast<int>(currentStep_) + 1,
                                procedure_ ? static_cast<int>(procedure_->GetStepCount()) : 0);
}

void AppStateRunFlowAdjustment::OnStepStarted(unsigned index)
{
    // currentStep_ is not updated while the abort dialog is open, so a redraw after it closes
    // shows the earlier step until the next one starts.
    if (IsAbortDialogShown()) {
        return;
    }
    currentStep_ = index;
    ShowStateScreen();
}

void AppStateRunFlowAdjustment::OnAdjustmentDone()
{
    // The adjustment is followed by the calibration without asking the operator again.
    GetDomain().ChangeToStateRunFlowCalibration();
}

}  // namespace korvan::core
