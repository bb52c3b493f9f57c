/*
 * Runs the stages of a flow calibration as steps driven by the main loop. Execute starts a step,
 * and several steps then wait on a timer whose callback returns true to be called again and false
 * when it is done. A step ends with Complete, or with ReportError when the head or the anemometer
 * fails. Readings travel through a shared status object, which needs its calibration point before
 * the flow is set and its samples before the final verdict.
 */
#include "korvan-logic/gas/calibration/CalibrationSteps.h"

#include <chrono>
#include <cstdio>

#include "kesto-utils/Log.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/settings/configuration/SimpleHeadController.h"

namespace korvan::gas {

namespace {
kesto::Duration Milliseconds(unsigned value)
{
    return std::chrono::milliseconds(value);
}

kesto::Duration Seconds(unsigned value)
{
    return std::chrono::seconds(value);
}
}  // namespace

// Prints six decimals, so 1.5 gives "1.500000". The largest float takes 46 characters, so 64 leave
// room for the sign and the terminator.
std::string FormatFixed(float value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return text;
}

MeasureEnvironment::MeasureEnvironment(ProcedureBase& owner, std::shared_ptr<StatusBase> status,
                                       const settings::configuration::gascontrol::FlowCalibration& section,
                                       std::shared_ptr<kesto::IMainloop> mainloop,
                                       std::shared_ptr<ISimpleHeadController> head,
                                       std::shared_ptr<AnemometerController> anemometer) :
    Step(owner, "MeasureEnvironment"),
    status_(std::move(status)),
    mainloop_(std::move(mainloop)),
    head_(std::move(head)),
    anemometer_(std::move(anemometer)),
    interval_(Milliseconds(section.GetEnvironmentMeasurementIntervalInMilliseconds())),
    target_(section.GetEnvironmentMeasurementCount())
{
}

void MeasureEnvironment::Execute()
{
    LOG(INFO) << "Start measuring ambient pressure, temperature and humidity with head and anemometer";
    // Only the counter restarts here. The status is not cleared, so samples it already holds stay
    // in its means unless its owner resets it.
    count_ = 0;
    // Each request returns the previous reply: ask once so the first sample has one.
    static_cast<void>(anemometer_->GetCurrentMeasurement());
    timer_ = mainloop_->CreateTimerTask([this] { return OnMeasurementInterval(); }, interval_);
}

// Takes one paired sample per tick. Both replies are checked before anything is added, so a tick
// on which either device fails aborts the step without leaving half a sample in the status.
bool MeasureEnvironment::OnMeasurementInterval()
{
    const auto head = head_->GetCurrentMeasurementValues();
    const auto reference = anemometer_->GetCurrentMeasurement();
    if (!head || !reference) {
        LOG(ERROR) << "Failed to measure ambient pressure, temperature and humidity";
        ReportError(kCalibrationAborted);
        return false;
    }
    ++count_;
    status_->AddAmbientPressure(head->ambient_pressure);
    status_->AddAmbientTemperature(head->ambient_temperature);
    status_->AddAmbientHumidity(head->ambient_humidity);
    status_->AddFlowSensor1Temperature(head->flow_sensor1_temperature);
    status_->AddFlowSensor2Temperature(head->flow_sensor2_temperature);
    status_->AddRefPressure(reference->pressure);
    // The mean of the two readings counts as the air temperature, 20 and 21 giving 20.5; each
    // reading is also kept under its own sensor.
    status_->AddRefTemperature((reference->temperature[0] + reference->temperature[1]) * 0.5F);
    status_->AddRefFlowSensor1Temperature(reference->temperature[0]);
    status_->AddRefFlowSensor2Temperature(reference->temperature[1]);
    // The counter was raised before this test: a target of 3 ends on the third sample, and a
    // target of 0 still takes one.
    if (count_ < target_) {
        return true;
    }
    LOG(INFO) << "Ambient pressure: " << FormatFixed(status_->GetMeanAmbientPressure()) << " mbar";
    LOG(INFO) << "Ambient temperature: " << FormatFixed(status_->GetMeanAmbientTemperature());
    LOG(INFO) << "Ambient humidity: " << FormatFixed(status_->GetMeanAmbientHumidity()) << " %RH";
    LOG(INFO) << "Flow sensor 1 temperature: " << FormatFixed(status_->GetMeanFlowSensor1Temperature());
    LOG(INFO) << "Flow sensor 2 temperature: " << FormatFixed(status_->GetMeanFlowSensor2Temperature());
    LOG(INFO) << "Ambient pressure reference: " << FormatFixed(status_->GetMeanRefPressure()) << " mbar";
    LOG(INFO) << "Ambient temperature reference: " << FormatFixed(status_->GetMeanRefTemperature());
    LOG(INFO) << "Flow sensor 1 reference temperature: " << FormatFixed(status_->GetMeanRefFlowSensor1Temperature());
    LOG(INFO) << "Flow sensor 2 reference temperature: " << FormatFixed(status_->GetMeanRefFlowSensor2Temperature());
    Complete();
    return false;
}

StabilizeFlowRate::StabilizeFlowRate(ProcedureBase& owner, std::shared_ptr<kesto::IMainloop> mainloop,
                                     kesto::Duration duration) :
    Step(owner, "StabilizeFlowRate"), mainloop_(std::move(mainloop)), duration_(duration)
{
}

// Waits once for duration_, since the callback returns false. No flow is read: the step completes
// by time alone.
void StabilizeFlowRate::Execute()
{
    LOG(INFO) << "Waiting for flow to stabilize";
    timer_ = mainloop_->CreateTimerTask(
        [this] {
            LOG(INFO) << "Flow stabilized";
            Complete();
            return false;
        },
        duration_);
}

SetFlowRateAndVolume::SetFlowRateAndVolume(ProcedureBase& owner, std::shared_ptr<StatusBase> status,
                                           const settings::configuration::gascontrol::FlowCalibration& section,
                                           std::shared_ptr<kesto::IMainloop> mainloop,
                                           std::shared_ptr<ISimpleHeadController> head) :
    Step(owner, "SetFlowRateAndVolume"),
    status_(std::move(status)),
    mainloop_(std::move(mainloop)),
    head_(std::move(head)),
    duration_(Seconds(section.GetFlowMeasurementDurationInSeconds())),
    interval_(Milliseconds(section.GetFlowMeasurementIntervalInMilliseconds()))
{
}

// Starts sampling on the head and then polls until it delivers a flow. The status must already
// have its calibration point, as the point is used without a test.
void SetFlowRateAndVolume::Execute()
{
    const auto& point = status_->GetCalibrationPoint();
    // The volume is the flow times whole minutes, and the casts drop fractions: 150 s at a flow of
    // 28.3 gives 2 minutes, a volume of 56 and a flow of 28.
    const auto minutes = static_cast<unsigned>(duration_ / std::chrono::minutes(1));
    const auto volume = static_cast<unsigned>(static_cast<float>(minutes) * point->GetFlowRate());
    const auto flow = static_cast<unsigned>(point->GetFlowRate());
    // Polling begins only after the head has accepted the request, so a refused start leaves no
    // timer behind.
    if (!head_->StartCalibrationSampling(point->GetAdjustmentSlot(), volume, flow)) {
        LOG(ERROR) << "Failed to start calibration sampling";
        ReportError(kCalibrationAborted);
        return;
    }
    timer_ = mainloop_->CreateTimerTask([this] { return OnMeasurementInterval(); }, interval_);
}

// Waits in two stages, first for the state Measuring and then for a flow reading. Both draw on the
// same remainingPolls_, so the wait as a whole is bounded.
bool SetFlowRateAndVolume::OnMeasurementInterval()
{
    // The count drops before the test: starting from 3, two polls ask the head and the third one
    // aborts.
    if (--remainingPolls_ <= 0) {
        LOG(ERROR) << "Head did not come up to flow";
        ReportError(kCalibrationAborted);
        return false;
    }
    // Once Measuring has been seen the state is not asked for again, and later polls look only at
    // the flow.
    if (!measuring_) {
        const auto state = head_->GetSimpleHeadState();
        if (!state || *state != SimpleHeadState::Measuring) {
            return true;
        }
        measuring_ = true;
    }
    // The reading is not compared with the target flow here; the deviation is worked out later
    // from the gathered means.
    if (!head_->GetCurrentFlow()) {
        return true;
    }
    Complete();
    return false;
}

CalibrateHead::CalibrateHead(ProcedureBase& owner, std::shared_ptr<CalibrationStatus> status,
                             const settings::configuration::gascontrol::FlowCalibration& section,
                             std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<ISimpleHeadController> head,
                             std::shared_ptr<AnemometerController> anemometer) :
    FlowSamplingStep(owner, "CalibrateHead", section, std::move(mainloop), std::move(head), std::move(anemometer)),
    status_(std::move(status))
{
}

// Stores a head reading and an anemometer reading as a pair. The reference means of flow, pressure
// and temperature feed the deviation, while the head values are averaged on their own.
void CalibrateHead::Record(const CurrentMeasurementValues& head, const AnemometerMeasurementValues& reference)
{
    status_->AddHeadVolumeFlow(head.volume_flow);
    status_->AddAmbientPressure(head.ambient_pressure);
    status_->AddAmbientTemperature(head.ambient_temperature);
    status_->AddAmbientHumidity(head.ambient_humidity);
    status_->AddRefVolumeFlow(reference.flowLpm);
    status_->AddRefPressure(reference.pressure);
    status_->AddRefTemperature((reference.temperature[0] + reference.temperature[1]) * 0.5F);
}

// Reports the means and completes without judging them; the verdict is left to FinishCalibration.
void CalibrateHead::Finish()
{
    LOG(INFO) << "Flow measured by simplehead: " << FormatFixed(status_->GetMeanHeadVolumeFlow());
    LOG(INFO) << "Flow measured by anemometer: " << FormatFixed(status_->GetMeanRefVolumeFlow());
    Complete();
}

StopBlower::StopBlower(ProcedureBase& owner, std::shared_ptr<ISimpleHeadController> head) :
    Step(owner, "StopBlower"), head_(std::move(head))
{
}

// Needs no timer: the result of StopSampling is known at once, so the step completes or aborts
// inside Execute.
void StopBlower::Execute()
{
    if (head_->StopSampling()) {
        Complete();
        return;
    }
    LOG(ERROR) << "Failed to stop the sampling";
    ReportError(kCalibrationAborted);
}

FinishCalibration::FinishCalibration(ProcedureBase& owner, std::shared_ptr<CalibrationStatus> status,
                                     const settings::configuration::gascontrol::FlowCalibration& section,
                                     std::shared_ptr<kesto::IMainloop> mainloop) :
    Step(owner, "FinishCalibration"),
    status_(std::move(status)),
    mainloop_(std::move(mainloop)),
    wait_(Seconds(section.GetFinalWaitingPeriodInSeconds()))
{
}

void FinishCalibration::Execute()
{
    // Fires once, after the final waiting period, and only then compares the flows.
    timer_ = mainloop_->CreateTimerTask(
        [this] {
            CompleteStep();
            return false;
        },
        wait_);
}

// A point outside tolerance is a result and not an abort: it is logged as failed, but the step
// still completes. The verdict is not stored, since IsWithinTolerance can work it out again from
// the status.
void FinishCalibration::CompleteStep()
{
    if (status_->IsWithinTolerance()) {
        LOG(INFO) << "Calibration passed";
    } else {
        LOG(ERROR) << "Calibration failed";
    }
    Complete();
}

}  // namespace korvan::gas
