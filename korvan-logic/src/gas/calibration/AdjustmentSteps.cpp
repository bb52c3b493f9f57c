/*
 * Implements the steps that turn measured air conditions into a target flow, regulate the blower
 * until the anemometer reads it, sample head and reference together, and write the result to the
 * head. The steps exchange values through the shared status, so each relies on its predecessors
 * having filled it. Apart from the target calculation the work is asynchronous: Execute starts
 * timers or a head job, and a later callback ends the step with Complete or ReportError. Timer
 * callbacks return true to be called again and false to end their task.
 */
#include "korvan-logic/gas/calibration/AdjustmentSteps.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>

#include "kesto-utils/Log.h"
#include "kesto-utils/Signal.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/gas/HeadMessages.h"
#include "korvan-logic/gas/calibration/MoistAirDensity.h"
#include "korvan-logic/settings/configuration/SimpleHeadController.h"

namespace korvan::gas {

namespace {
// Normal conditions in hPa and °C. CalculateFlowRate repeats them as literals, with 20 °C as
// 293.15 K, so both places must change together.
constexpr float kNormalPressure = 1013.25F;
constexpr float kNormalTemperature = 20.0F;
// Actual air is taken at a typical room humidity for the target.
constexpr float kTargetHumidity = 40.0F;
// The factor 0.25 in IsDeltaFlowConverging is one divided by this value minus one, so the two must
// change together.
constexpr std::size_t kConvergenceWindow = 5;
constexpr kesto::Duration kAfterBlowerStop = std::chrono::seconds(10);
}  // namespace

CalculateFlowRate::CalculateFlowRate(ProcedureBase& owner, std::shared_ptr<AdjustmentStatus> status,
                                     const settings::configuration::SimpleHeadController& section) :
    Step(owner, "CalculateFlowRate"),
    status_(std::move(status)),
    operationMode_(section.GetOperationMode()),
    offset_(section.GetFlowCalibration().GetAdjustmentFlowOffset(0.0F))
{
}

// Converts the nominal flow of the point to the volume flow the anemometer should show at the
// measured pressure and temperature. Mode 0 scales by the ideal gas law, mode 2 by a density
// ratio, and other modes take the flow unchanged. The offset is added in every mode, after the
// conversion.
void CalculateFlowRate::Execute()
{
    const float flow = status_->GetCalibrationPoint()->GetFlowRate();
    const float p = status_->GetMeanRefPressure();
    const float t = status_->GetMeanRefTemperature();
    float target = flow;
    if (operationMode_ == 0) {
        // Thinner air needs more volume for the same mass: 50 at 954.9 hPa and 22.5 °C gives 50 *
        // 1.0611 * 1.0085, about 53.5. The mean pressure is a divisor, so the environment must
        // have been measured first.
        const double value = static_cast<double>(flow) * 1013.25 / static_cast<double>(p) *
                             (static_cast<double>(t) + 273.15) / 293.15;
        target = static_cast<float>(value);
        LOG(DEBUG) << "Adjusting to target volume flow rate: " << FormatFixed(target);
    } else if (operationMode_ == 2) {
        target = (flow * CalculateMoistAirDensity(kNormalPressure, kNormalTemperature, 0.0F)) /
                 CalculateMoistAirDensity(p, t, kTargetHumidity);
    }
    target = target + offset_;
    LOG(INFO) << "Target volume flow rate: " << FormatFixed(target) << " LPM (Offset: " << FormatFixed(offset_) << ")";
    status_->SetTargetFlowRate(target);
    Complete();
}

SetFlowRate::SetFlowRate(ProcedureBase& owner, std::shared_ptr<AdjustmentStatus> status,
                         const settings::configuration::gascontrol::FlowCalibration& section,
                         std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<ISimpleHeadController> head,
                         std::shared_ptr<AnemometerController> anemometer, std::int32_t adjustmentSlot) :
    Step(owner, "SetFlowRate"),
    status_(std::move(status)),
    mainloop_(std::move(mainloop)),
    head_(std::move(head)),
    anemometer_(std::move(anemometer)),
    delay_(std::chrono::seconds(section.GetAdjustmentControllerMeasurementDelayInSeconds())),
    interval_(std::chrono::milliseconds(section.GetAdjustmentControllerMeasurementIntervalInMilliseconds())),
    tolerance_(section.GetAdjustmentTolerance()),
    samplesPerCycle_(section.GetAdjustmentControllerMeasurementCount()),
    slot_(adjustmentSlot)
{
}

// Starts regulation at the blower speed stored for the slot. An error here goes straight to
// ReportError, since this step has not started the blower yet and has nothing to stop.
void SetFlowRate::Execute()
{
    const auto record = head_->GetAdjustmentOfFlowSensors(slot_);
    blowerStarted_ = false;
    cycles_ = 0;
    // Without a stored speed there is nothing to regulate from: a start at 0
    // rpm could never be corrected proportionally.
    if (!record || record->rpm_adj == 0 ||
        record->rpm_adj > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        LOG(ERROR) << "No stored blower speed for slot " << slot_;
        ReportError(kCalibrationAborted);
        return;
    }
    LOG(INFO) << "Adjust blower rpm of head to " << record->rpm_adj << " based on slot " << slot_;
    speed_ = static_cast<std::int32_t>(record->rpm_adj);
    StartMeasurement();
}

// Way out for failures once measuring has begun. The flag stays set across cycles, so a failed
// speed change in cycle two still stops the blower that cycle one started.
void SetFlowRate::Fail(kesto::ErrorCode code)
{
    if (blowerStarted_) {
        static_cast<void>(head_->StopBlower());
        blowerStarted_ = false;
    }
    ReportError(code);
}

bool SetFlowRate::StartMeasurement()
{
    // Samples of the previous speed must go first, because the mean may describe only the current
    // one.
    status_->ClearRefVolumeFlows();
    count_ = 0;
    if (head_->StartBlower(static_cast<unsigned>(speed_)) != 0) {
        LOG(ERROR) << "Failed to set blower speed to " << speed_;
        Fail(kCalibrationAborted);
        return false;
    }
    LOG(INFO) << "Blower speed set to " << speed_;
    // The first sample is taken when the delay ends, and the repeating task starts only if that
    // sample did not finish the cycle. With five samples per cycle, one comes from this task and
    // four from the interval task.
    delayTask_ = mainloop_->CreateTimerTask(
        [this] {
            if (OnMeasurementInterval()) {
                intervalTask_ = mainloop_->CreateTimerTask([this] { return OnMeasurementInterval(); }, interval_);
            }
            return false;
        },
        delay_);
    blowerStarted_ = true;
    return true;
}

// Takes one sample and, when the cycle is full, decides what follows: done, failed, or another
// cycle at a corrected speed. The result is true only while the current cycle needs more samples;
// a new cycle creates its own tasks, so the old one ends.
bool SetFlowRate::OnMeasurementInterval()
{
    const auto reference = anemometer_->GetCurrentMeasurement();
    if (!reference) {
        LOG(ERROR) << "Failed to measure flow with anemometer";
        Fail(kCalibrationAborted);
        return false;
    }
    status_->AddRefVolumeFlow(reference->flowLpm);
    ++count_;
    if (count_ < samplesPerCycle_) {
        return true;
    }
    const float mean = status_->GetMeanRefVolumeFlow();
    const float target = status_->GetTargetFlowRate();
    if (IsWithinBand(target, mean, tolerance_)) {
        status_->SetAdjustedRpm(speed_);
        LOG(INFO) << "Rpm for " << FormatFixed(target) << " LPM adjusted to " << speed_;
        Complete();
        return false;
    }
    // The limit is tested after the band, so the last permitted cycle can still succeed, but no
    // correction follows it.
    if (++cycles_ >= kMaxCycles) {
        LOG(ERROR) << "Failed to adjust flow rate within " << kMaxCycles << " cycles";
        Fail(kFlowAdjustmentFailed);
        return false;
    }
    const auto code = AdjustRpm(mean);
    if (code != 0) {
        Fail(code);
        return false;
    }
    StartMeasurement();
    return false;
}

// The margin is a percentage of the target plus a fixed 0.25, which keeps a band open at zero
// tolerance. For a target of 50 and 2 percent, the mean must differ by less than 1.25; a NaN mean
// is never within the band.
bool SetFlowRate::IsWithinBand(float target, float mean, float tolerancePercent)
{
    const float band = target * (tolerancePercent / 100.0F);
    const float difference = std::fabs(target - mean);
    return static_cast<double>(band) + 0.25 > static_cast<double>(difference);
}

// Corrects the speed in proportion to the missing flow, as if flow grew linearly with speed. At
// 10000 rpm with a mean of 40 and a target of 50, delta is 10 and the change 2500, giving 12500
// rpm. Code 0 lets the caller start another cycle.
kesto::ErrorCode SetFlowRate::AdjustRpm(float meanFlow)
{
    // Zero flow offers no ratio to scale by, so the cycle is repeated at the same speed. The cycle
    // limit bounds these repeats, and the reading does not enter the convergence window.
    if (meanFlow == 0.0F) {
        return static_cast<kesto::ErrorCode>(0);
    }
    const float delta = status_->GetTargetFlowRate() - meanFlow;
    if (!IsDeltaFlowConverging(delta)) {
        LOG(ERROR) << "Failed to adjust flow rate because controller is not converging";
        return kFlowAdjustmentFailed;
    }
    const float change = static_cast<float>(speed_) / meanFlow * delta;
    // A change beyond the integer range is no usable speed either.
    if (!std::isfinite(change) || std::fabs(change) >= 2.0e9F) {
        LOG(ERROR) << "Failed to adjust RPM because of invalid negative value";
        return kFlowAdjustmentFailed;
    }
    // The cast drops the fraction, so a change below 1 rpm becomes 0 and counts as a failure:
    // repeating the same speed would correct nothing. The sum is formed in 64 bits because it
    // could overflow 32 bits before the range check.
    const auto step = static_cast<std::int32_t>(change);
    if (step != 0 && static_cast<std::int64_t>(speed_) + step > 0 &&
        static_cast<std::int64_t>(speed_) + step <= std::numeric_limits<std::int32_t>::max()) {
        speed_ += step;
        return static_cast<kesto::ErrorCode>(0);
    }
    LOG(ERROR) << "Failed to adjust RPM because of invalid negative value";
    return kFlowAdjustmentFailed;
}

// Keeps the last five absolute deviations and tests whether the four later ones lie, on average,
// below the oldest. For 10, 8, 6, 5, 4 the differences sum to -17 and the coefficient is -4.25, so
// it converges; five equal values give 0 and do not. Until five are collected the answer is true.
bool SetFlowRate::IsDeltaFlowConverging(float delta)
{
    window_.push_back(std::fabs(delta));
    if (window_.size() < kConvergenceWindow) {
        return true;
    }
    while (window_.size() > kConvergenceWindow) {
        window_.pop_front();
    }
    float sum = 0.0F;
    for (const float value : window_) {
        sum += value - window_.front();
    }
    const float coefficient = sum * 0.25F;
    LOG(DEBUG) << "The convergence coefficient is: " << coefficient;
    return coefficient < 0.0F;
}

AdjustHead::AdjustHead(ProcedureBase& owner, std::shared_ptr<AdjustmentStatus> status,
                       const settings::configuration::gascontrol::FlowCalibration& section,
                       std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<ISimpleHeadController> head,
                       std::shared_ptr<AnemometerController> anemometer) :
    FlowSamplingStep(owner, "AdjustHead", section, std::move(mainloop), std::move(head), std::move(anemometer)),
    status_(std::move(status))
{
}

// Stores head and anemometer values as a pair, so the means compared later cover the same period.
// Each side averages its two temperature sensors equally: 22.0 and 23.0 are stored as 22.5.
void AdjustHead::Record(const CurrentMeasurementValues& head, const AnemometerMeasurementValues& reference)
{
    using L = AdjustmentStatus;
    status_->Add(L::kHeadVolumeFlow, head.volume_flow);
    status_->Add(L::kRefPressure, reference.pressure);
    status_->Add(L::kRefTemperature, (reference.temperature[0] + reference.temperature[1]) * 0.5F);
    status_->Add(L::kRefVolumeFlow, reference.flowLpm);
    status_->Add(L::kHeadPressure, head.ambient_pressure);
    status_->Add(L::kHeadTemperature, (head.flow_sensor1_temperature + head.flow_sensor2_temperature) * 0.5F);
    status_->Add(L::kHeadHumidity, head.ambient_humidity);
    status_->Add(L::kFlowSensor1DiffPressure, head.flow_sensor1_diff_pressure);
    status_->Add(L::kFlowSensor2DiffPressure, head.flow_sensor2_diff_pressure);
    status_->Add(L::kPwm, head.pwm);
    status_->Add(L::kMotorCurrent, head.motor_current);
    status_->Add(L::kMotorVoltage, head.motor_voltage);
    status_->Add(L::kMotorTemperature, head.motor_temperature);
}

// Stops the blower but delays completion by ten seconds, so the next step starts only after that
// pause. The result of the stop is discarded and does not change the outcome.
void AdjustHead::Finish()
{
    using L = AdjustmentStatus;
    static_cast<void>(Head()->StopBlower());
    LOG(INFO) << "Flow measured by simplehead: " << FormatFixed(status_->GetMean(L::kHeadVolumeFlow));
    LOG(INFO) << "Flow measured by anemometer: " << FormatFixed(status_->GetMean(L::kRefVolumeFlow));
    completionTask_ = Mainloop()->CreateTimerTask(
        [this] {
            Complete();
            return false;
        },
        kAfterBlowerStop);
}

HeadJobStep::HeadJobStep(ProcedureBase& owner, std::string name, std::shared_ptr<ISimpleHeadController> head,
                         SimpleHeadControllerAsyncJob job, std::string successText, std::string failureText) :
    Step(owner, std::move(name)),
    head_(std::move(head)),
    job_(job),
    successText_(std::move(successText)),
    failureText_(std::move(failureText))
{
    // The subscription lasts for the whole life of the step, not just its turn. The callback
    // captures this, which is why the destructor has to disconnect it.
    if (auto* signal = head_->GetAsyncJobCompleted(); signal != nullptr) {
        connection_ = signal->Connect(
            [this](bool success, SimpleHeadControllerAsyncJob finished) { HeadCommandFinished(success, finished); });
    } else {
        LOG(ERROR) << "Head controller reports no job ends; " << GetName() << " cannot complete";
    }
}

HeadJobStep::~HeadJobStep()
{
    if (connection_) {
        head_->GetAsyncJobCompleted()->Disconnect(*connection_);
    }
}

// Turns the end of a head job into the end of the step. A different job code is logged and the
// step keeps waiting, while a failure of its own job is reported as an abort. The turn check also
// tells apart the two ambient sensor steps, which wait for the same job code.
void HeadJobStep::HeadCommandFinished(bool success, SimpleHeadControllerAsyncJob job)
{
    // Every step of the run hears every job; only the one whose turn it is acts,
    // and the jobs of the other steps are none of its business.
    if (!IsCurrent()) {
        return;
    }
    if (job != job_) {
        LOG(ERROR) << "got the wrong job code: " << static_cast<int>(job);
        return;
    }
    if (success) {
        LOG(INFO) << successText_;
        Complete();
    } else {
        LOG(ERROR) << failureText_;
        ReportError(kCalibrationAborted);
    }
}

ResetCertificate::ResetCertificate(ProcedureBase& owner, std::shared_ptr<ISimpleHeadController> head,
                                   Head::CertificateType type) :
    HeadJobStep(owner, "ResetCertificate", std::move(head), SimpleHeadControllerAsyncJob::SetCertificate,
                "Simplehead As-Left certificate invalidated successfully",
                "Head failed to invalidate As-Left certificate"),
    type_(type)
{
}

void ResetCertificate::Execute()
{
    LOG(INFO) << "Invalidating As-Left certificates";
    head_->ResetCertificateAsync(type_);
}

AdjustAmbientSensorBase::AdjustAmbientSensorBase(ProcedureBase& owner, std::string name,
                                                 std::shared_ptr<StatusBase> status,
                                                 std::shared_ptr<ISimpleHeadController> head) :
    HeadJobStep(owner, std::move(name), std::move(head), SimpleHeadControllerAsyncJob::SetAdjustmentOfAmbientSensor,
                "Simplehead ambient sensor adjusted", "Head failed to write ambient sensor adjustment data to eeprom"),
    status_(std::move(status))
{
}

ResetAmbientSensor::ResetAmbientSensor(ProcedureBase& owner, std::shared_ptr<StatusBase> status,
                                       std::shared_ptr<ISimpleHeadController> head) :
    AdjustAmbientSensorBase(owner, "ResetAmbientSensor", std::move(status), std::move(head))
{
}

// Sends a default record in place of the stored offsets. It must precede the measurement that
// AdjustAmbientSensor uses, or the differences would be taken from readings that older offsets had
// shifted.
void ResetAmbientSensor::Execute()
{
    LOG(INFO) << "Reset ambient pressure and temperature offset of head";
    head_->SetAdjustmentOfAmbientSensorAsync(AdjustmentOfAmbientSensorData{});
}

AdjustAmbientSensor::AdjustAmbientSensor(ProcedureBase& owner, std::shared_ptr<StatusBase> status,
                                         std::shared_ptr<ISimpleHeadController> head) :
    AdjustAmbientSensorBase(owner, "AdjustAmbientSensor", std::move(status), std::move(head))
{
}

// Each offset is reference minus head, so adding it to the head reading gives the reference:
// 1013.0 against 1010.5 hPa yields 2.5. Earlier offsets are not added in.
AdjustmentOfAmbientSensorData AdjustAmbientSensor::GetAdjustmentData() const
{
    AdjustmentOfAmbientSensorData data;
    data.p_offset = status_->GetMeanRefPressure() - status_->GetMeanAmbientPressure();
    data.t_offset = status_->GetMeanRefTemperature() - status_->GetMeanAmbientTemperature();
    data.t1_offset = status_->GetMeanRefFlowSensor1Temperature() - status_->GetMeanFlowSensor1Temperature();
    data.t2_offset = status_->GetMeanRefFlowSensor2Temperature() - status_->GetMeanFlowSensor2Temperature();
    return data;
}

void AdjustAmbientSensor::Execute()
{
    LOG(INFO) << "Adjust ambient pressure and temperature offset of head";
    head_->SetAdjustmentOfAmbientSensorAsync(GetAdjustmentData());
}

WriteHeadAdjustment::WriteHeadAdjustment(ProcedureBase& owner, std::shared_ptr<AdjustmentStatus> status,
                                         std::shared_ptr<ISimpleHeadController> head,
                                         std::shared_ptr<AnemometerController> anemometer) :
    HeadJobStep(owner, "WriteHeadAdjustment", std::move(head), SimpleHeadControllerAsyncJob::SetAdjustmentOfFlowSensors,
                "Simplehead flow sensor adjusted", "Head failed to write flow sensor adjustment data to eeprom"),
    status_(std::move(status)),
    anemometer_(std::move(anemometer))
{
}

std::string FormatReferenceInfo(const AnemometerDeviceInformation& device)
{
    std::ostringstream text;
    text << "HWVERSION " << device.hwVersion << "\n"
         << "FWVERSION " << device.fwVersion << "\n"
         << "PCBVERSION " << device.pcbVersion << "\n"
         << "REGSERIAL " << device.regSerial << "\n"
         << "PCBSERIAL " << device.pcbSerial << "\n"
         << "CALIBINTERVAL " << device.calibInterval << "\n"
         << "MANIFACDATE " << device.manifacDate << "\n"
         << "REGDATETIME " << device.regDateTime << "\n"
         << "CALIBDATETIME " << device.calibDateTime << "\n"
         << "RUNTIME " << device.runtime << "\n"
         << "IMPDAMP_LIMIT " << static_cast<double>(device.impdampLimit) << "\n";
    return text.str();
}

// Collects the record from the environment means, the means sampled by AdjustHead and the
// regulated speed. Without device information it reports the error itself and returns nullopt, so
// the caller must not report again.
std::optional<AdjustmentOfFlowSensorsData> WriteHeadAdjustment::GetAdjustmentData()
{
    using L = AdjustmentStatus;
    const float q = status_->GetMean(L::kRefVolumeFlow);
    // Both densities use 0 % humidity, so their ratio depends on pressure and temperature alone. A
    // volume flow of 53.5 at 954.9 hPa and 22.5 °C gives a mass flow value near 50, the reverse of
    // mode 0 in CalculateFlowRate.
    const float actual = CalculateMoistAirDensity(status_->GetMean(L::kRefPressure), status_->GetMean(L::kRefTemperature), 0.0F);
    const float normal = CalculateMoistAirDensity(kNormalPressure, kNormalTemperature, 0.0F);
    const auto device = anemometer_->GetDeviceInfo();
    if (!device) {
        LOG(ERROR) << "Failed to get anemometer device info";
        ReportError(kCalibrationAborted);
        return std::nullopt;
    }
    const auto& point = status_->GetCalibrationPoint();
    AdjustmentOfFlowSensorsData data;
    data.adjustment_slot = point->GetAdjustmentSlot();
    data.reference_info = FormatReferenceInfo(*device);
    data.lid_adj = point->GetLidType();
    data.reference_mass_flow_adj = (q * actual) / normal;
    data.reference_volume_flow_adj = q;
    data.pressure_before_adj = status_->GetMeanAmbientPressure();
    data.temperature_before_adj = status_->GetMeanAmbientTemperature();
    data.humidity_before_adj = status_->GetMeanAmbientHumidity();
    data.pressure_adj = status_->GetMean(L::kHeadPressure);
    data.temperature_adj = status_->GetMean(L::kHeadTemperature);
    data.humidity_adj = status_->GetMean(L::kHeadHumidity);
    data.flow_sensor1_diff_pressure_adj = status_->GetMean(L::kFlowSensor1DiffPressure);
    data.flow_sensor2_diff_pressure_adj = status_->GetMean(L::kFlowSensor2DiffPressure);
    // The cast keeps the value, since regulation lets only speeds above 0 through. SetFlowRate
    // takes its starting speed from the same field of the slot's record.
    data.rpm_adj = static_cast<std::uint32_t>(status_->GetAdjustedRpm());
    data.pwm_adj = status_->GetMean(L::kPwm);
    data.motor_current_adj = status_->GetMean(L::kMotorCurrent);
    data.motor_voltage_adj = status_->GetMean(L::kMotorVoltage);
    data.motor_temperature_adj = status_->GetMean(L::kMotorTemperature);
    return data;
}

void WriteHeadAdjustment::Execute()
{
    LOG(INFO) << "Writing Adjustment to the Head";
    // An empty result means the error is already reported, so no job is started.
    if (const auto data = GetAdjustmentData()) {
        head_->SetAdjustmentOfFlowSensorsAsync(*data);
    }
}

}  // namespace korvan::gas
