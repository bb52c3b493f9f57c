/*
 * Carries a flow calibration over a sorted list of points, with one index selecting the current
 * point and its two statuses. OnEnter prepares the cleanup and sorts the points.
 * CreateInitialState then writes the start, keeps the row for an interruption and asks the power
 * manager to begin, and the states move on through the ChangeTo methods until the finished state
 * gets the calibration statuses of all points. OnExit closes whatever is still open.
 */
#include "korvan-logic/core/domains/StateDomainFlowCalibration.h"

#include <algorithm>
#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "kesto-power/IPowerManager.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateCheckAnemometer.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateFlowCalibrationFinished.h"
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateFlowCalibrationPreset.h"
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateRunFlowAdjustment.h"
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateRunFlowCalibration.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/gas/calibration/AdjustmentStatus.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/gas/calibration/CalibrationStatus.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/Settings.h"

namespace korvan::core {
namespace {

// Used when no configuration is present; equal to the configuration's defaults.
constexpr float kDefaultLowFlowTolerancePercent = 0.025F;
// Both tolerances are in percent: 0.05 means 0.05 %, which the constructor divides by 100 to get
// the fraction 0.0005.
constexpr float kDefaultHighFlowTolerancePercent = 0.05F;

// Lid type byte by byte (a prefix first), then flow rate.
bool ComesBefore(const std::shared_ptr<gas::CalibrationPoint>& a, const std::shared_ptr<gas::CalibrationPoint>& b)
{
    // Named strings make sure that begin() and end() below belong to the same object.
    const std::string lidA = a->GetLidType();
    const std::string lidB = b->GetLidType();
    if (lidA != lidB) {
        return std::lexicographical_compare(lidA.begin(), lidA.end(), lidB.begin(), lidB.end(),
                                            [](char x, char y) {
                                                // The cast makes the order independent of whether
                                                // char is signed: byte 0xC3 sorts after 'z' (0x7A),
                                                // while as a signed char it would be -61 and sort
                                                // before it.
                                                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                            });
    }
    return a->GetFlowRate() < b->GetFlowRate();
}

// The result is a reference into the configurations or to the static default, so the caller must
// keep the configurations alive while using it.
const settings::configuration::SimpleHeadController& HeadSection(const settings::Configurations* configurations)
{
    static const settings::configuration::SimpleHeadController kUnconfigured;
    return configurations ? configurations->GetSimpleHeadController() : kUnconfigured;
}

}  // namespace

// The parameter components has already been moved into the base, so the members are filled from
// components_.
StateDomainFlowCalibration::StateDomainFlowCalibration(
    std::shared_ptr<AppComponents> components, AppController* controller, int calibrationType, bool performAdjustment,
    const std::vector<std::shared_ptr<gas::CalibrationPoint>>& calibrationPoints,
    std::shared_ptr<report::IAudittrailWriter> auditWriter) :
    StateDomainRegular(std::move(components), controller, kName, DomainFactsOf(kName).inactivityTimer),
    calibrationType_(calibrationType),
    performAdjustment_(performAdjustment),
    calibrationPoints_(calibrationPoints),
    headController_(components_->GetSimpleHeadController()),
    powerManager_(components_->GetPowerManager()),
    auditWriter_(std::move(auditWriter)),
    store_(components_->GetReportStore())
{
    const auto configurations = components_->GetConfigurations();
    // Both status lists get one entry per point, so an index selects the matching entry in all
    // three. Sorting the points later does not disturb this, as the entries are still fresh and
    // alike by then.
    for (std::size_t i = 0; i < calibrationPoints_.size(); ++i) {
        adjustmentStatuses_.push_back(std::make_shared<gas::AdjustmentStatus>());
        std::uint8_t operationMode = 0;
        float lowPercent = kDefaultLowFlowTolerancePercent;
        float highPercent = kDefaultHighFlowTolerancePercent;
        if (configurations) {
            const auto& head = configurations->GetSimpleHeadController();
            operationMode = head.GetOperationMode();
            lowPercent = head.GetFlowCalibration().GetLowFlowToleranceInPercent();
            highPercent = head.GetFlowCalibration().GetHighFlowToleranceInPercent();
        }
        calibrationStatuses_.push_back(
            std::make_shared<gas::CalibrationStatus>(operationMode, lowPercent / 100.0F, highPercent / 100.0F));
    }
}

StateDomainFlowCalibration::~StateDomainFlowCalibration() = default;

// The cleanup is set up before the check for points, so it is in place on the error path too; with
// no points the base's OnEnter is skipped.
void StateDomainFlowCalibration::OnEnter()
{
    // A start the request recorded is on the medium already: from now on a
    // calibration the program's end cuts off is told at the next start.
    if (GetOwner() && GetOwner()->startRecorded) {
        KeepEnd();
    }
    // Leaving the domain ends the calibration period and allows the head's
    // warnings again, whether or not the calibration got as far as starting.
    if (headController_) {
        // The lambda holds its own copy of the pointer instead of this, so the closing action does
        // not depend on the domain's members.
        suppressedWarnings_ = Bracket([head = headController_] { head->AllowDetectionWarnings(); });
    }
    if (powerManager_) {
        calibrationPeriod_ = Bracket([powerManager = powerManager_] { powerManager->EndCalibration(); });
    }
    if (calibrationPoints_.empty()) {
        LOG(ERROR) << "No calibration points available";
        ChangeToDomainError(kCalibrationAborted);
        return;
    }
    // Points with the same lid end up next to each other with rising flow rates: B/50, A/100, A/50
    // becomes A/50, A/100, B/50.
    std::sort(calibrationPoints_.begin(), calibrationPoints_.end(), ComesBefore);
    // Must follow the sort, or the mark would stay on whichever point the request listed first.
    calibrationPoints_.front()->SetFirstCalibrationPoint();
    StateDomain::OnEnter();
}

std::optional<std::unique_ptr<AppState>> StateDomainFlowCalibration::CreateInitialState()
{
    if (calibrationPoints_.empty()) {
        // Only reachable when the entry is bypassed; nothing to calibrate.
        LOG(ERROR) << "No calibration points available";
        ChangeToDomainError(kCalibrationAborted);
        return std::nullopt;
    }
    // Skipped when the owner has recorded the start already, or the audit trail would show it
    // twice.
    if (auditWriter_ && !(GetOwner() && GetOwner()->startRecorded)) {
        auditWriter_->Write(report::IAudittrailWriter::kCategoryCalibration, kStartMessage);
    }
    // Does nothing if OnEnter has kept the end already; if that attempt failed, this one tries
    // again.
    KeepEnd();
    if (headController_) {
        headController_->SuppressDetectionWarnings();
    }
    // A missing power manager counts as a refusal. The warnings are suppressed by now, and the
    // bracket from OnEnter allows them again on exit.
    if (!powerManager_ || !powerManager_->StartCalibration()) {
        ChangeToDomainError(kPowerManagerRefusedCalibration);
        return std::nullopt;
    }
    return MakePresetState();
}

void StateDomainFlowCalibration::OnExit()
{
    // The base's exit runs while the calibration period and the suppression of warnings are still
    // in force.
    StateDomain::OnExit();
    // Left without its own end row (an error, a power-off): told now.
    if (endKept_ && store_) {
        store_->CutOffProcedure(report::IReportStore::Procedure::kFlowCalibration);
    }
    // Cleared so that a further exit does not report the same interruption again.
    endKept_ = false;
    calibrationPeriod_.Close();
    suppressedWarnings_.Close();
    // A browser may relay the anemometer only during the calibration it started.
    if (const auto anemometer = components_->GetAnemometerController()) {
        anemometer->ClearWebCalibration();
    }
}

// Leaves with the store the message to be told if the calibration is cut off. endKept_ stays false
// without a store or when the store declines, so a later call can try again.
void StateDomainFlowCalibration::KeepEnd()
{
    if (!endKept_) {
        endKept_ = store_ && store_->KeepProcedureEnd(kInterruptedMessage,
                                                      report::IReportStore::Procedure::kFlowCalibration,
                                                      report::IAudittrailWriter::kCategoryCalibration);
    }
}

// Belongs after the calibration's own end row: it releases the kept one, and the cleared flag
// stops OnExit from reporting a cut-off.
void StateDomainFlowCalibration::EndRowWritten()
{
    if (endKept_ && store_) {
        store_->EndProcedure(report::IReportStore::Procedure::kFlowCalibration);
    }
    endKept_ = false;
}

bool StateDomainFlowCalibration::IsLastCalibrationPoint() const
{
    // The size is cast before the subtraction: an empty list gives -1 and the answer true, where
    // an unsigned size would wrap around. With three points, index 2 is the last.
    return currentPointIndex_ >= static_cast<int>(calibrationPoints_.size()) - 1;
}

// The check keeps currentPointIndex_ inside the list. Going on after the last point ends in the
// error domain, so callers ask IsLastCalibrationPoint first.
void StateDomainFlowCalibration::StartCalibratingNextCalibrationPoint()
{
    if (IsLastCalibrationPoint()) {
        LOG(ERROR) << "No more calibration points available";
        ChangeToDomainError(kCalibrationAborted);
        return;
    }
    ++currentPointIndex_;
    ChangeToStateFlowCalibrationPreset();
}

// Needs at least one point; CreateInitialState has returned before this call when the list is
// empty.
std::unique_ptr<AppState> StateDomainFlowCalibration::MakePresetState()
{
    return std::make_unique<AppStateFlowCalibrationPreset>(components_, this, calibrationPoints_[currentPointIndex_]);
}

void StateDomainFlowCalibration::ChangeToNextState(std::unique_ptr<AppState>&& state)
{
    // An abort dialog's buttons belong to the state that opened it: one left open
    // over the change would stay on screen without working. The next state draws
    // its own screen instead.
    if (abortDialog_) {
        // Cleared before ChangeState, so that the empty screen cannot wipe out what the new state
        // draws.
        abortDialog_.reset();
        if (const auto screen = components_->GetScreen()) {
            screen->ShowEmptyScreen();
        }
    }
    ChangeState(std::move(state));
}

void StateDomainFlowCalibration::ChangeToStateFlowCalibrationPreset()
{
    ChangeToNextState(MakePresetState());
}

void StateDomainFlowCalibration::ChangeToStateCheckAnemometer()
{
    const auto& point = calibrationPoints_[currentPointIndex_];
    ChangeToNextState(std::make_unique<AppStateCheckAnemometer>(components_, this, calibrationType_, performAdjustment_,
                                                                point, components_->GetAudittrailWriter()));
}

void StateDomainFlowCalibration::ChangeToStateRunFlowAdjustment()
{
    const auto& point = calibrationPoints_[currentPointIndex_];
    ChangeToNextState(std::make_unique<AppStateRunFlowAdjustment>(components_, adjustmentStatuses_[currentPointIndex_],
                                                                  this, calibrationType_, point));
}

void StateDomainFlowCalibration::ChangeToStateRunFlowCalibration()
{
    const auto& point = calibrationPoints_[currentPointIndex_];
    ChangeToNextState(std::make_unique<AppStateRunFlowCalibration>(components_,
                                                                   calibrationStatuses_[currentPointIndex_], this,
                                                                   calibrationType_, point,
                                                                   components_->GetAudittrailWriter()));
}

void StateDomainFlowCalibration::ChangeToStateFlowCalibrationFinished()
{
    // This local pointer keeps the configurations alive while the finished state is constructed
    // from the reference HeadSection returns.
    const auto configurations = components_->GetConfigurations();
    const auto settings = components_->GetSettings();
    ChangeToNextState(std::make_unique<AppStateFlowCalibrationFinished>(
        components_, this, calibrationType_, performAdjustment_, headController_,
        components_->GetAnemometerController(), HeadSection(configurations.get()),
        settings ? settings->GetSettingsRepository() : nullptr, components_->GetComponentsInfo(),
        components_->GetVersionInfo(), calibrationStatuses_, components_->GetAudittrailWriter()));
}

}  // namespace korvan::core
