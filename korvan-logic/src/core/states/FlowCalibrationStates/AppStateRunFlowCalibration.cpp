/*
 * Runs the shared calibration procedure for one point and writes that point to the audit trail.
 * OnEnter passes through the head initialization, OnReEnter audits and starts once, and the
 * procedure's callbacks then drive the screen and the next state. After the last point the
 * calibration is finished, otherwise the next point begins. Leaving early aborts a procedure that
 * still runs.
 */
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateRunFlowCalibration.h"

#include <libintl.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/gas/calibration/CalibrationProcedure.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan::core {
namespace {

// Truncated toward zero; a flow outside the integers' range (or not a number,
// which the procedure refuses anyway) is written as it would saturate.
std::string TruncatedFlow(float flow)
{
    // Tested first because NaN fails both range comparisons below and would reach the integer
    // cast, which is undefined for it.
    if (std::isnan(flow)) {
        return "0";
    }
    // The largest long long is not representable as a double and rounds up to 2 to the power of
    // 63. That is why the comparison uses >=: a value of exactly kMax would already overflow the
    // cast.
    constexpr double kMax = static_cast<double>(std::numeric_limits<long long>::max());
    const double value = std::trunc(static_cast<double>(flow));
    if (value >= kMax) {
        return std::to_string(std::numeric_limits<long long>::max());
    }
    // -kMax is exactly the smallest long long, so saturating at equality changes nothing; negative
    // infinity ends here as well.
    if (value <= -kMax) {
        return std::to_string(std::numeric_limits<long long>::min());
    }
    return std::to_string(static_cast<long long>(value));
}

}  // namespace

AppStateRunFlowCalibration::AppStateRunFlowCalibration(std::shared_ptr<AppComponents> components,
                                                       std::shared_ptr<gas::CalibrationStatus> calibrationStatus,
                                                       StateDomainFlowCalibration* domain, const int& calibrationType,
                                                       std::shared_ptr<gas::CalibrationPoint> point,
                                                       std::shared_ptr<report::IAudittrailWriter> auditWriter) :
    AppStateOf(std::move(components), domain),
    calibrationType_(calibrationType),
    point_(std::move(point)),
    procedure_(components_->GetCalibrationProcedure()),
    calibrationStatus_(std::move(calibrationStatus))
{
    // A null writer leaves audit_ as it was initialized rather than clearing it.
    if (auditWriter) {
        audit_ = std::move(auditWriter);
    }
    SetAbortedProcedure(procedure_);
}

// Builds the text of the audit row: lid, truncated flow, unit and type. Lid K1 at 99.9 with type 1
// gives "K1, 99 SLPM, As-Left".
std::string AppStateRunFlowCalibration::AuditParameter(const gas::CalibrationPoint& point, int calibrationType)
{
    return point.GetLidType() + ", " + TruncatedFlow(point.GetFlowRate()) + " " + point.GetOperationModeName() +
           ", " + gas::CalibrationTypeToString(calibrationType);
}

void AppStateRunFlowCalibration::OnEnter()
{
    domain_->EnterSubroutineDomainSimpleHeadInitialization(false);
}

void AppStateRunFlowCalibration::OnReEnter()
{
    ShowStateScreen();
    // The latch keeps a second re-entry from auditing the point twice and from restarting the
    // procedure.
    if (started_) {
        return;
    }
    started_ = true;
    GetDomain().SetCalibrationStatus(1);
    if (audit_ && point_) {
        audit_->WriteWithParameter(report::IAudittrailWriter::kCategoryCalibration, "Calibration point",
                                   AuditParameter(*point_, calibrationType_));
    }
    if (!procedure_) {
        LOG(ERROR) << "No procedure to run";
        return;
    }
    procedure_->Start(calibrationStatus_, calibrationType_, point_,
                      sigc::mem_fun(*this, &AppStateRunFlowCalibration::OnStepStarted),
                      sigc::mem_fun(*this, &AppStateRunFlowCalibration::OnProcedureError),
                      sigc::mem_fun(*this, &AppStateRunFlowCalibration::OnProcedureException),
                      sigc::mem_fun(*this, &AppStateRunFlowCalibration::OnCalibrationDone));
}

void AppStateRunFlowCalibration::OnExit()
{
    // Left without the procedure's end (an error delivered to the state, another
    // domain): the shared procedure must not drive the blower without an owner.
    if (started_ && procedure_ && procedure_->IsRunning()) {
        procedure_->Abort();
    }
}

std::optional<int> AppStateRunFlowCalibration::GetCalibrationType() const
{
    return calibrationStatus_ ? calibrationStatus_->GetCalibrationType() : calibrationType_;
}

void AppStateRunFlowCalibration::ShowStateScreen()
{
    if (IsAbortDialogShown() || !screen_) {
        return;
    }
    // Shown before the first step is reported, so the title has no step count, unlike the one in
    // OnStepStarted.
    screen_->ShowStepInfoScreen(gettext("CALIBRATION STEP"), gettext("PRE:CALIBRATION STEP"),
                                gettext("POST:CALIBRATION STEP"), 1,
                                procedure_ ? static_cast<int>(procedure_->GetStepCount()) : 0);
}

void AppStateRunFlowCalibration::OnStepStarted(unsigned index)
{
    if (IsAbortDialogShown() || !screen_) {
        return;
    }
    // The placeholders stay in the text passed to gettext, so a translation can place them freely.
    // The index counts from 0, hence the 1 added for display.
    screen_->ShowStepInfoScreen(gettext("CALIBRATION STEP ${current_step} / ${total_steps}"),
                                gettext("PRE:CALIBRATION STEP"), gettext("POST:CALIBRATION STEP"),
                                static_cast<int>(index) + 1,
                                procedure_ ? static_cast<int>(procedure_->GetStepCount()) : 0);
}

void AppStateRunFlowCalibration::OnProcedureError(kesto::ErrorCode code)
{
    // Both error callbacks hand over to the handlers the state inherits, so a procedure's error
    // takes the same path as one delivered to the state directly.
    OnError(code);
}

void AppStateRunFlowCalibration::OnProcedureException(const gas::Exception& exception)
{
    OnHeadError(exception);
}

void AppStateRunFlowCalibration::OnCalibrationDone()
{
    // The domain knows the list of points; this state knows just its own and has to ask which way
    // to go.
    if (GetDomain().IsLastCalibrationPoint()) {
        GetDomain().ChangeToStateFlowCalibrationFinished();
    } else {
        GetDomain().StartCalibratingNextCalibrationPoint();
    }
}

}  // namespace korvan::core
