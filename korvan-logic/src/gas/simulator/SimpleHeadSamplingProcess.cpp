/*
 * Models a head's blower and air flow as a state machine that advances one tick at a time.
 * Commands only record a target speed, a state or a stop request, and those that set the blower
 * moving also arm the timer. Each tick first computes flows and litres from the speed reached so
 * far, posts them to the listener, and then changes the speed and perhaps the state. When a
 * ramp-down ends, the state returns to kReady and the timer stops. Reading the values recomputes
 * them for the present speed without adding litres.
 */
#include "korvan-logic/gas/simulator/SimpleHeadSamplingProcess.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "kesto-utils/Log.h"
#include "kesto-utils/SystemTime.h"
#include "korvan-logic/gas/calibration/CalibrationStatus.h"
#include "korvan-logic/gas/calibration/MoistAirDensity.h"

namespace korvan::gas {

namespace {

constexpr float kInitialPressure = 954.9F;     // hPa
constexpr float kInitialHumidity = 42.6F;      // %
constexpr float kInitialTemperature = 22.5F;   // °C
// Mass flow is expressed as litres of air at this density, so dividing by the real density turns
// it into volume.
constexpr double kDryAirDensity = 1.204;       // kg/m³ at 1013.25 hPa and 20 °C

// Below 5000 rpm the model has no measurable pressure. Above that the sum is negative and abs
// makes it a pressure that rises with speed: for the first sensor, 10,000 rpm gives |15.2 - 41.9 -
// 0.68| = 27.38.
double DiffPressure(double rpm, double linear, double quadratic, double offset)
{
    if (rpm < 5000) {
        return 0;
    }
    return std::abs(linear * rpm - quadratic * rpm * rpm - offset);
}

// Flow grows with the square root of the pressure: 77.9 gives 99.37, and a quarter of that
// pressure gives half the flow. The argument must not be negative, which DiffPressure ensures.
double MassFlow1(double diffPressure) { return 99.37 * std::sqrt(diffPressure / 77.9); }
double MassFlow2(double diffPressure) { return 99.37 * std::sqrt(diffPressure / 77.58); }
double DiffPressure1(double rpm) { return DiffPressure(rpm, 0.00152, 4.19e-7, 0.68); }
double DiffPressure2(double rpm) { return DiffPressure(rpm, 0.0013, 3.87e-7, 0.53); }

// Turns a flow rate into a blower speed: 100 becomes 15,400 rpm for kSLPM, 14,400 for kLPM and
// 16,000 for kNLPM.
std::uint32_t SamplingTargetRpm(const StartSamplingParam& param)
{
    // Multiplied in 64 bits so that a large flow rate is capped at kMaxRpm below and does not wrap
    // round to a small speed.
    const std::uint64_t flow = param.flow_rate;
    std::uint64_t rpm = flow;
    switch (param.operation_mode) {
    case Head::OperationMode::kSLPM: rpm = flow * 154; break;
    case Head::OperationMode::kLPM: rpm = flow * 144; break;
    case Head::OperationMode::kNLPM: rpm = flow * 160; break;
    default: break;  // the flow rate is already a speed
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(rpm, SimpleHeadSamplingProcess::kMaxRpm));
}

}  // namespace

// tickPeriod and rampTime are in seconds, and rampTime must not be zero because RampStep divides
// by it. Now() reads mainloop_, so mainloop_ has to be declared before startTime_ in the class.
SimpleHeadSamplingProcess::SimpleHeadSamplingProcess(std::shared_ptr<kesto::IMainloop> mainloop, float tickPeriod,
                                                     float rampTime, float speedNoise) :
    mainloop_(std::move(mainloop)),
    sealBreakDate_(kesto::SystemTime::GetRealtimeUtcClock()),
    tickPeriod_(tickPeriod),
    rampTime_(rampTime),
    startTime_(Now()),
    speedNoise_(0.0F, speedNoise)
{
    values_.ambient_pressure = kInitialPressure;
    values_.ambient_humidity = kInitialHumidity;
    values_.ambient_temperature = kInitialTemperature;
    values_.air_density = CalculateMoistAirDensity(kInitialPressure, kInitialTemperature, kInitialHumidity);
    values_.mass_flow_stddev = static_cast<float>(MassFlow1(DiffPressure1(speedNoise)));
    const auto period =
        std::chrono::duration_cast<kesto::Duration>(std::chrono::duration<double>(static_cast<double>(tickPeriod)));
    period_ = period;
}

// The tick runs only while the blower moves: an idle head must not wake the
// instrument ten times a second for nothing.
void SimpleHeadSamplingProcess::Arm()
{
    // A command given while the blower moves, such as a speed update, keeps the running timer; a
    // second one would add litres twice for the same time.
    if (timerTask_ && timerTask_->IsActive()) {
        return;
    }
    // Ahead of the instrument's own timers that fall due at the same time:
    // a real head's values are fresh whenever they are read.
    timerTask_ = mainloop_->CreateTimerTask([this] { return Tick(); }, period_,
                                            kesto::IMainloop::kDefaultPriority - 1);
    // A real head starts moving at the command, not a whole tick later.
    firstTick_ = mainloop_->CreateIdleTask(
        [this] {
            // The idle task runs once whatever happens, so its return value cannot stop the timer.
            // If this first tick finds nothing left to do, the timer has to be dropped here.
            if (!Tick()) {
                timerTask_.reset();
            }
            return false;
        },
        kesto::IMainloop::kDefaultPriority - 1);
}

// Tick keeps its timer for as long as this holds, so a state added to the cases in Tick must be
// added here too.
bool SimpleHeadSamplingProcess::IsMoving() const
{
    return IsInState({Head::DeviceState::kStartBlower, Head::DeviceState::kBlowing, Head::DeviceState::kStopBlower,
                      Head::DeviceState::kStartSampling, Head::DeviceState::kSampling,
                      Head::DeviceState::kStopSampling});
}

void SimpleHeadSamplingProcess::PostMeasurement()
{
    if (measurementCallback) {
        measurementCallback(values_.ambient_pressure, values_.ambient_temperature, values_.ambient_humidity,
                            DeliveredVolumeFlow());
    }
}

// The cap on the inlet counts only in these states; a sampling run ignores it.
bool SimpleHeadSamplingProcess::IsBlowingWithoutRun() const
{
    return IsInState({Head::DeviceState::kStartBlower, Head::DeviceState::kBlowing, Head::DeviceState::kStopBlower});
}

// The flow reported to listeners, which can differ from the modelled one: zero with a capped
// inlet, the modelled flow while just blowing or when not ideal_, and otherwise the flow the run
// asked for.
float SimpleHeadSamplingProcess::DeliveredVolumeFlow() const
{
    if (IsBlowingWithoutRun()) {
        return inletCapped_ ? 0.0F : values_.volume_flow;
    }
    if (!ideal_) {
        return values_.volume_flow;
    }
    const auto mode = static_cast<std::uint8_t>(samplingParam_.operation_mode);
    // Without a target speed there is no share to compute, and the division below would be by
    // zero. Modes above kNLPM ask for no flow that could be converted.
    if (!IsMoving() || targetRpm_ == 0 || mode > static_cast<std::uint8_t>(Head::OperationMode::kNLPM)) {
        return values_.volume_flow;
    }
    // The target in the run's unit, as volume at the ambient conditions: the
    // inverse of the conversion the flow calibration applies to its reference
    // (dry air, as the reference device measures no humidity). While the blower
    // ramps, the share of the target speed reached; at speed the head holds
    // the flow however its blower speed wavers.
    const float perLitre = ConvertFlowToOperationMode(mode, 1.0F, values_.ambient_pressure,
                                                      values_.ambient_temperature, 0.0F);
    // Written as a negation so that NaN from the conversion also falls back to the modelled flow.
    if (!(perLitre > 0.0F)) {
        return values_.volume_flow;
    }
    const double share = state_ == Head::DeviceState::kSampling
                             ? 1.0
                             : std::min(1.0, static_cast<double>(values_.rpm) / static_cast<double>(targetRpm_));
    // With a flow rate of 100 and a factor of 0.95 this gives 105.3 l/min at speed, and 52.6 when
    // the ramp has reached half the target.
    return static_cast<float>(static_cast<double>(samplingParam_.flow_rate) / static_cast<double>(perLitre) * share);
}

bool SimpleHeadSamplingProcess::IsInState(std::initializer_list<Head::DeviceState> states) const
{
    return std::find(states.begin(), states.end(), state_) != states.end();
}

// Only logs: the command goes ahead all the same, so callers have to check the state first.
void SimpleHeadSamplingProcess::LogIfNotIn(Head::DeviceState expected) const
{
    if (state_ != expected) {
        LOG(ERROR) << "Wrong State:" << Head::EnumNameDeviceState(state_);
    }
}

// Starts a new count of litres and keeps the humidity and pressure of this moment as the run's
// reference.
void SimpleHeadSamplingProcess::ResetRun()
{
    values_.integration_norm_liter = 0;
    values_.integration_standard_liter = 0;
    values_.integration_liter = 0;
    referenceHumidity_ = values_.ambient_humidity;
    referencePressure_ = values_.ambient_pressure;
}

// The present speed is kept, so a blower that is still turning ramps from there; if it already
// exceeds the target, the first tick ends the ramp.
void SimpleHeadSamplingProcess::StartBlower(const StartBlowerParam& param)
{
    LogIfNotIn(Head::DeviceState::kReady);
    LOG(INFO) << "Start Blower";
    targetRpm_ = std::min(param.rpm, kMaxRpm);
    ResetRun();
    state_ = Head::DeviceState::kStartBlower;
    Arm();
}

void SimpleHeadSamplingProcess::StopBlower()
{
    LOG(INFO) << "Stop Blowing";
    // Sample takes this up on the next tick and Tick then starts the ramp-down, so the state is
    // unchanged on return.
    stopRequest_ = true;
}

void SimpleHeadSamplingProcess::UpdateBlowerSpeed(const UpdateBlowerSpeedParam& param)
{
    LogIfNotIn(Head::DeviceState::kBlowing);
    targetRpm_ = std::min(param.rpm, kMaxRpm);
    LOG(INFO) << "Updating blower speed to " << targetRpm_;
    ResetRun();
    // Staying in kBlowing skips the ramp: the next tick draws the speed directly around the new
    // target.
    state_ = Head::DeviceState::kBlowing;
    Arm();
}

void SimpleHeadSamplingProcess::StartSampling(const StartSamplingParam& param)
{
    LogIfNotIn(Head::DeviceState::kReady);
    samplingParam_ = param;
    targetRpm_ = SamplingTargetRpm(param);
    // A run ramps from rest even if the blower was still turning, unlike StartBlower.
    values_.rpm = 0;
    ResetRun();
    values_.adjustment_slot = param.adjustment_slot;
    state_ = Head::DeviceState::kStartSampling;
    Arm();
    LOG(INFO) << "Start Sampling";
}

StopSamplingData SimpleHeadSamplingProcess::StopSampling()
{
    LOG(INFO) << "Stop Sampling";
    stopRequest_ = true;
    // The litres at the moment of the request. Those of the last ticks before the blower slows are
    // still added to the stored values afterwards.
    return {values_.integration_norm_liter, values_.integration_standard_liter, values_.integration_liter};
}

void SimpleHeadSamplingProcess::SetAmbientConditions(float pressure, float temperature, float humidity)
{
    values_.ambient_pressure = pressure;
    values_.ambient_temperature = temperature;
    values_.ambient_humidity = humidity;
    if (!IsMoving()) {
        // Nothing ticks at rest: the listeners hear of the change now.
        PostMeasurement();
    }
}

// Refreshes the derived values with a time step of zero, so it may be called at any rate without
// changing the litres.
CurrentMeasurementValues SimpleHeadSamplingProcess::GetCurrentValues()
{
    const auto elapsed = Now() - startTime_;
    // Milliseconds in 32 bits wrap round after about 49.7 days.
    values_.time_since_startup =
        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    UpdateValues(0);
    return values_;
}

// Takes the main loop's clock, so that virtual time moves the start-up time as well. Without a
// loop the steady clock serves instead.
kesto::Duration SimpleHeadSamplingProcess::Now() const
{
    if (mainloop_) {
        return mainloop_->GetMonotonicTime();
    }
    return std::chrono::duration_cast<kesto::Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

// Derives all readings from the speed and the ambient conditions. dt is in seconds and affects
// only the litres at the end.
void SimpleHeadSamplingProcess::UpdateValues(double dt)
{
    const double rpm = values_.rpm;
    const double p = values_.ambient_pressure;
    const double t = values_.ambient_temperature;

    const double voltage = rpm / 2797.1;
    values_.motor_voltage = static_cast<float>(voltage);
    values_.motor_current = static_cast<float>(voltage / 5.5);
    values_.motor_temperature = values_.ambient_temperature;

    // A sealed inlet lets no air through the flow sensors.
    const bool sealed = inletCapped_ && IsBlowingWithoutRun();
    // Zero pressure here makes the mass and volume flows zero as well, while speed, voltage and
    // pwm stay those of a turning blower.
    const double dp1 = sealed ? 0.0 : DiffPressure1(rpm);
    const double dp2 = sealed ? 0.0 : DiffPressure2(rpm);
    values_.flow_sensor1_diff_pressure = static_cast<float>(dp1);
    values_.flow_sensor2_diff_pressure = static_cast<float>(dp2);
    const double massFlow1 = MassFlow1(dp1);
    const double massFlow2 = MassFlow2(dp2);
    const double massFlowMean = (massFlow1 + massFlow2) * 0.5;
    values_.mass_flow1 = static_cast<float>(massFlow1);
    values_.mass_flow2 = static_cast<float>(massFlow2);
    values_.mass_flow_mean = static_cast<float>(massFlowMean);

    const float density =
        CalculateMoistAirDensity(values_.ambient_pressure, values_.ambient_temperature, values_.ambient_humidity);
    values_.air_density = density;
    values_.flow_sensor1_temperature = static_cast<float>(t - 0.5);
    values_.flow_sensor2_temperature = static_cast<float>(t + 0.5);

    // Thinner air takes more room: a mass flow of 100 at 1.12 kg/m³ gives 107.5 l/min.
    const double volumeFlow = massFlowMean * kDryAirDensity / density;
    // Scales the volume to 1013.25 hPa and 20 °C: 100 l/min at 954.9 hPa and 22.5 °C become 93.4.
    const double standardFlow = volumeFlow / 1013.25 * p / (t + 273.15) * 293.15;
    values_.volume_flow = static_cast<float>(volumeFlow);
    values_.rpm_volume_flow = static_cast<float>(rpm * volumeFlow);
    values_.pwm = static_cast<float>(rpm * 100.0 / kMaxRpm);
    values_.standard_volume_flow = static_cast<float>(standardFlow);

    // Flows are per minute and dt is in seconds, hence the 60: 98 l/min over a 0.1 s tick add
    // 0.163 litres.
    values_.integration_norm_liter = static_cast<float>(values_.integration_norm_liter + massFlowMean / 60.0 * dt);
    values_.integration_liter = static_cast<float>(values_.integration_liter + volumeFlow / 60.0 * dt);
    values_.integration_standard_liter =
        static_cast<float>(values_.integration_standard_liter + standardFlow / 60.0 * dt);
}

// Adds the random deviation to a speed or a step. A deviation larger than the value is dropped,
// since 100 - 150 would wrap round in the unsigned type.
std::uint32_t SimpleHeadSamplingProcess::Noise(std::uint32_t value)
{
    const float z = speedNoise_(generator_);
    const long n = std::lround(z);
    if (static_cast<std::uint64_t>(std::labs(n)) > value) {
        return value;
    }
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(value) + n);
}

// The speed change per tick: for 15,400 rpm, a ramp of 1 s and ticks of 0.1 s it is 1540.
std::uint32_t SimpleHeadSamplingProcess::RampStep() const
{
    return static_cast<std::uint32_t>(static_cast<float>(targetRpm_) / rampTime_ * tickPeriod_);
}

bool SimpleHeadSamplingProcess::RampUp()
{
    // Tested before the step is added, so the speed may pass the target by part of a step, and the
    // tick after that ends the ramp. Sample then brings the speed back to the target.
    if (values_.rpm >= targetRpm_) {
        return true;
    }
    values_.rpm += Noise(RampStep());
    LOG(TRACE) << "Ramp Up Rpm: " << values_.rpm;
    return false;
}

// Returns true when the phase is over: on a stop request, or in a sampling run once its volume is
// reached. Plain blowing has no volume and ends only by request.
bool SimpleHeadSamplingProcess::Sample()
{
    values_.rpm = Noise(targetRpm_);
    if (stopRequest_) {
        // Cleared as it is used, so that one request ends one phase.
        stopRequest_ = false;
        return true;
    }
    if (state_ != Head::DeviceState::kSampling) {
        return false;
    }
    float volume = 0;
    switch (samplingParam_.operation_mode) {
    case Head::OperationMode::kSLPM: volume = values_.integration_standard_liter; break;
    case Head::OperationMode::kLPM:
    case Head::OperationMode::kRPML: volume = values_.integration_liter; break;
    case Head::OperationMode::kNLPM: volume = values_.integration_norm_liter; break;
    // These modes count no volume, so only a stop request or a target volume of zero ends the run.
    default: break;
    }
    LOG(TRACE) << "Sampling Volume: " << volume << "/" << samplingParam_.target_volume << " std volume flow "
               << values_.standard_volume_flow << "sl/min";
    return volume >= static_cast<float>(samplingParam_.target_volume);
}

bool SimpleHeadSamplingProcess::RampDown()
{
    const std::uint32_t step = Noise(RampStep());
    // Compared before subtracting, as a step larger than the remaining speed would wrap round.
    if (step >= values_.rpm) {
        values_.rpm = 0;
        return true;
    }
    values_.rpm -= step;
    LOG(TRACE) << "Ramp Down Rpm: " << values_.rpm;
    return false;
}

// Returns whether the timer should go on. The readings come first because the time just passed was
// spent at the speed set by the previous tick.
bool SimpleHeadSamplingProcess::Tick()
{
    using State = Head::DeviceState;
    // Up to 80 % of the target nothing is computed or added: for 15,400 rpm, litres count above
    // 12,320, both on the way up and on the way down.
    if (static_cast<double>(values_.rpm) > 0.8 * static_cast<double>(targetRpm_)) {
        UpdateValues(tickPeriod_);
    }
    PostMeasurement();
    bool done = false;
    switch (state_) {
    case State::kStartBlower:
    case State::kStartSampling: done = RampUp(); break;
    case State::kBlowing:
    case State::kSampling: done = Sample(); break;
    case State::kStopBlower:
    case State::kStopSampling: done = RampDown(); break;
    // A state set to rest or error from elsewhere ends the ticking here.
    default: return false;
    }
    if (!done) {
        return true;
    }
    switch (state_) {
    // Clearing the request here keeps one left from before from ending the new phase on its first
    // tick.
    case State::kStartBlower: state_ = State::kBlowing; stopRequest_ = false; break;
    case State::kStartSampling: state_ = State::kSampling; stopRequest_ = false; break;
    case State::kBlowing: state_ = State::kStopBlower; break;
    case State::kSampling: state_ = State::kStopSampling; break;
    // Only the two ramp-down states get here, so the head is at rest, and IsMoving below then lets
    // the timer end.
    default: state_ = State::kReady; break;
    }
    return IsMoving();
}

}  // namespace korvan::gas
