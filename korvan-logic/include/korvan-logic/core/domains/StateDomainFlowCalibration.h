#pragma once

#include "korvan-logic/core/Bracket.h"
#include "korvan-logic/core/StateDomain.h"

namespace kesto {
class IPowerManager;
}
namespace korvan {
namespace gas {
class AdjustmentStatus;
class CalibrationStatus;
class ISimpleHeadController;
}  // namespace gas
namespace local_ui {
class SvgScreenHandler;
}
namespace report {
class IAudittrailWriter;
class IReportStore;
}  // namespace report
}  // namespace korvan

namespace korvan::core {

// One flow calibration of the sampling head over a list of calibration points,
// visited in the order of their lid type and then their flow rate. For the
// whole run the power state machine is in calibration and the head does not
// register plate-detection warnings.
class StateDomainFlowCalibration : public StateDomainRegular {
public:
    static constexpr const char* kName = "FlowCalibration";
    // The calibration's starting row; a web request writes it itself, before its answer.
    static constexpr const char* kStartMessage = "Start calibration routine";
    // The row that tells a calibration left without its own end row (an
    // error, a power-off at once; the program's end at the next start).
    static constexpr const char* kInterruptedMessage = "Flow calibration interrupted";
    static constexpr kesto::ErrorCode kCalibrationAborted = static_cast<kesto::ErrorCode>(-74957);
    static constexpr kesto::ErrorCode kPowerManagerRefusedCalibration = static_cast<kesto::ErrorCode>(-11391);

    StateDomainFlowCalibration(std::shared_ptr<AppComponents> components, AppController* controller,
                               int calibrationType, bool performAdjustment,
                               const std::vector<std::shared_ptr<gas::CalibrationPoint>>& calibrationPoints,
                               std::shared_ptr<report::IAudittrailWriter> auditWriter);
    ~StateDomainFlowCalibration() override;

    void OnEnter() override;
    // Audits the start, silences the detection warnings and puts the power
    // state machine into calibration; empty when that is refused.
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;
    void OnExit() override;

    // Called when a point's calibration has ended and it was not the last.
    void StartCalibratingNextCalibrationPoint();
    bool IsLastCalibrationPoint() const;

    // A state wrote the calibration's own end row (its result, its abort).
    void EndRowWritten();

    void SetAbortDialog(const std::shared_ptr<local_ui::SvgScreenHandler>& dialog) { abortDialog_ = dialog; }
    bool IsAbortDialogShown() const { return abortDialog_ != nullptr; }
    const std::shared_ptr<local_ui::SvgScreenHandler>& GetAbortDialog() const { return abortDialog_; }
    void SetCalibrationStatus(int status) { calibrationStatus_ = status; }
    int GetCalibrationStatus() const { return calibrationStatus_; }

    void ChangeToStateFlowCalibrationPreset();
    void ChangeToStateCheckAnemometer();
    void ChangeToStateRunFlowAdjustment();
    void ChangeToStateRunFlowCalibration();
    void ChangeToStateFlowCalibrationFinished();

    int GetCalibrationType() const { return calibrationType_; }
    bool GetPerformAdjustment() const { return performAdjustment_; }
    const std::vector<std::shared_ptr<gas::CalibrationPoint>>& GetCalibrationPoints() const
    {
        return calibrationPoints_;
    }
    const std::vector<std::shared_ptr<gas::CalibrationStatus>>& GetCalibrationStatuses() const
    {
        return calibrationStatuses_;
    }
    const std::vector<std::shared_ptr<gas::AdjustmentStatus>>& GetAdjustmentStatuses() const
    {
        return adjustmentStatuses_;
    }
    int GetCurrentPointIndex() const { return currentPointIndex_; }

private:
    std::unique_ptr<AppState> MakePresetState();
    void ChangeToNextState(std::unique_ptr<AppState>&& state);
    // Keeps the calibration's end beside the trail, once its start row is there.
    void KeepEnd();

    int calibrationType_;
    bool performAdjustment_;
    std::vector<std::shared_ptr<gas::CalibrationPoint>> calibrationPoints_;
    std::shared_ptr<local_ui::SvgScreenHandler> abortDialog_;
    std::shared_ptr<gas::ISimpleHeadController> headController_;
    std::shared_ptr<kesto::IPowerManager> powerManager_;
    // Opened when the calibration starts; closed on exit or, for a domain
    // destroyed while paused, on destruction (in reverse order, so the
    // calibration period ends before the warnings are allowed again).
    Bracket suppressedWarnings_;
    Bracket calibrationPeriod_;
    std::vector<std::shared_ptr<gas::AdjustmentStatus>> adjustmentStatuses_;
    std::vector<std::shared_ptr<gas::CalibrationStatus>> calibrationStatuses_;
    int currentPointIndex_ = 0;
    std::shared_ptr<report::IAudittrailWriter> auditWriter_;
    std::shared_ptr<report::IReportStore> store_;
    bool endKept_ = false;
    int calibrationStatus_ = 0;
};

}  // namespace korvan::core
