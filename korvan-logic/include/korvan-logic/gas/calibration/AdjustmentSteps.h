#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "kesto-utils/IMainloop.h"
#include "korvan-logic/gas/HeadRecords.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/gas/calibration/AdjustmentStatus.h"
#include "korvan-logic/gas/calibration/FlowSamplingStep.h"
#include "korvan-logic/gas/calibration/ProcedureBase.h"

namespace korvan {
class AnemometerController;
struct AnemometerDeviceInformation;
namespace settings::configuration {
class SimpleHeadController;
namespace gascontrol {
class FlowCalibration;
}
}  // namespace settings::configuration
}  // namespace korvan

namespace korvan::gas {

// The volume flow the anemometer has to show for the point's flow under the
// measured reference conditions, plus the configured offset.
class CalculateFlowRate : public Step {
public:
    CalculateFlowRate(ProcedureBase& owner, std::shared_ptr<AdjustmentStatus> status,
                      const settings::configuration::SimpleHeadController& section);
    void Execute() override;

private:
    std::shared_ptr<AdjustmentStatus> status_;
    std::uint8_t operationMode_;
    float offset_;
};

// Regulates the blower speed in cycles (set, wait, sample the anemometer) until
// the anemometer's mean flow lies within the tolerance band of the target.
class SetFlowRate : public Step {
public:
    SetFlowRate(ProcedureBase& owner, std::shared_ptr<AdjustmentStatus> status,
                const settings::configuration::gascontrol::FlowCalibration& section,
                std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<ISimpleHeadController> head,
                std::shared_ptr<AnemometerController> anemometer, std::int32_t adjustmentSlot);
    void Execute() override;

    // A speed correction proportional to the flow error; the code of a
    // regulation that is not converging or would stop the blower.
    kesto::ErrorCode AdjustRpm(float meanFlow);
    // target × tolerance % + 0.25 L/min, strictly greater than the error.
    static bool IsWithinBand(float target, float mean, float tolerancePercent);
    // Remembers |delta|; false once the last five deviations no longer fall.
    bool IsDeltaFlowConverging(float delta);
    // The regulation's cycle limit: a head that never answers with flow does
    // not hold the run for ever.
    static constexpr unsigned kMaxCycles = 20;
    std::int32_t GetSpeed() const { return speed_; }
    void SetSpeed(std::int32_t speed) { speed_ = speed; }

private:
    bool StartMeasurement();
    bool OnMeasurementInterval();
    void Fail(kesto::ErrorCode code);

    std::shared_ptr<AdjustmentStatus> status_;
    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::shared_ptr<ISimpleHeadController> head_;
    std::shared_ptr<AnemometerController> anemometer_;
    std::unique_ptr<kesto::ITimerTask> delayTask_;
    std::unique_ptr<kesto::ITimerTask> intervalTask_;
    kesto::Duration delay_;
    kesto::Duration interval_;
    float tolerance_;
    std::deque<float> window_;
    unsigned samplesPerCycle_;
    unsigned count_ = 0;
    unsigned cycles_ = 0;
    std::int32_t speed_ = 0;
    std::int32_t slot_;
    bool blowerStarted_ = false;
};

// Samples head and anemometer side by side at the regulated speed, then stops
// the blower and completes ten seconds later.
class AdjustHead : public FlowSamplingStep {
public:
    AdjustHead(ProcedureBase& owner, std::shared_ptr<AdjustmentStatus> status,
               const settings::configuration::gascontrol::FlowCalibration& section,
               std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<ISimpleHeadController> head,
               std::shared_ptr<AnemometerController> anemometer);

private:
    void Record(const CurrentMeasurementValues& head, const AnemometerMeasurementValues& reference) override;
    void Finish() override;

    std::shared_ptr<AdjustmentStatus> status_;
    std::unique_ptr<kesto::ITimerTask> completionTask_;
};

// A step that sends one head job and completes when the head controller
// reports the end of that job. It listens from construction on but acts only
// while it is the current step of a running run.
class HeadJobStep : public Step {
public:
    HeadJobStep(ProcedureBase& owner, std::string name, std::shared_ptr<ISimpleHeadController> head,
                SimpleHeadControllerAsyncJob job, std::string successText, std::string failureText);
    ~HeadJobStep() override;

protected:
    std::shared_ptr<ISimpleHeadController> head_;

private:
    void HeadCommandFinished(bool success, SimpleHeadControllerAsyncJob job);

    SimpleHeadControllerAsyncJob job_;
    std::string successText_;
    std::string failureText_;
    std::optional<std::uint64_t> connection_;
};

// Invalidates the head's As-Left flow certificate.
class ResetCertificate : public HeadJobStep {
public:
    ResetCertificate(ProcedureBase& owner, std::shared_ptr<ISimpleHeadController> head, Head::CertificateType type);
    void Execute() override;

private:
    Head::CertificateType type_;
};

// Base of the two ambient-sensor steps.
class AdjustAmbientSensorBase : public HeadJobStep {
public:
    AdjustAmbientSensorBase(ProcedureBase& owner, std::string name, std::shared_ptr<StatusBase> status,
                            std::shared_ptr<ISimpleHeadController> head);

protected:
    std::shared_ptr<StatusBase> status_;
};

// Sets the head's ambient-sensor offsets to zero.
class ResetAmbientSensor : public AdjustAmbientSensorBase {
public:
    ResetAmbientSensor(ProcedureBase& owner, std::shared_ptr<StatusBase> status,
                       std::shared_ptr<ISimpleHeadController> head);
    void Execute() override;
};

// Writes reference-minus-head offsets from the environment measured with zero offsets.
class AdjustAmbientSensor : public AdjustAmbientSensorBase {
public:
    AdjustAmbientSensor(ProcedureBase& owner, std::shared_ptr<StatusBase> status,
                        std::shared_ptr<ISimpleHeadController> head);
    void Execute() override;
    AdjustmentOfAmbientSensorData GetAdjustmentData() const;
};

// Writes the flow-sensor adjustment of the point's slot.
class WriteHeadAdjustment : public HeadJobStep {
public:
    WriteHeadAdjustment(ProcedureBase& owner, std::shared_ptr<AdjustmentStatus> status,
                        std::shared_ptr<ISimpleHeadController> head, std::shared_ptr<AnemometerController> anemometer);
    void Execute() override;
    // Empty (error reported) when the anemometer gives no device information.
    std::optional<AdjustmentOfFlowSensorsData> GetAdjustmentData();

private:
    std::shared_ptr<AdjustmentStatus> status_;
    std::shared_ptr<AnemometerController> anemometer_;
};

// The reference device's description as stored with a head adjustment.
std::string FormatReferenceInfo(const AnemometerDeviceInformation& device);

}  // namespace korvan::gas
