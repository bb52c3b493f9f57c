/*
 * Turns charger measurements into a battery status and decides from it when charging starts,
 * continues or stops. Initialize() must come first: it stores the collaborators, puts the charger
 * in a known state and seeds the estimator from the persisted JSON state. Process() then does the
 * work of a step: it reads the charger, updates estimator and status_, handles temperature limits,
 * starts or stops charging and counts down to the boost input current. status_ is the shared
 * memory between calls, so StartCharging() and StopCharging() judge by what the last completed
 * status update saw, not by a fresh reading.
 */
#include "kesto-power/BatteryController.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

#include "kesto-utils/Log.h"

namespace kesto {
namespace {

// Gives the same scale as SystemClock::SteadyNanoseconds(): nanoseconds of the steady clock,
// unaffected by setting the wall clock.
std::int64_t SteadyNanoseconds(std::chrono::steady_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Reads key of object, first storing the default when it is missing.
Json::Value& WithDefault(Json::Value& object, const char* key, const Json::Value& defaultValue)
{
    Json::Value& value = object[key];
    // A missing key and a stored JSON null are treated alike. A value of the wrong type stays as
    // it is; AsFloat() and AsUnsigned() deal with that when reading.
    if (value.isNull()) {
        value = defaultValue;
    }
    return value;
}

float AsFloat(const Json::Value& value, float fallback)
{
    return value.isNumeric() ? value.asFloat() : fallback;
}

std::uint32_t AsUnsigned(const Json::Value& value)
{
    // A negative, fractional or non-numeric count reads as 0, so the next charging start would
    // store 1.
    return value.isUInt() ? value.asUInt() : 0U;
}

}  // namespace

BatteryController::BatteryController(std::shared_ptr<IChargeEstimator> estimator,
                                     std::shared_ptr<BatteryHealthMonitor> healthMonitor) :
    estimator_(std::move(estimator)), healthMonitor_(std::move(healthMonitor))
{
}

// Returns a reference into the live JSON tree, so changes through it take effect at once in memory
// but reach the disk only with a Write(). Indexing creates the member as null when it is missing,
// which Initialize() uses to recognise a new state. Without a file the state lives in ownState_
// and ends with the controller.
Json::Value& BatteryController::BatteryState()
{
    if (!batteryStateFile_) {
        return ownState_;
    }
    return batteryStateFile_->GetJson()["BatteryState"];
}

void BatteryController::Audit(const std::string& message)
{
    if (reportWriter_) {
        reportWriter_->Write(IReportWriter::kCategoryTechnical, message);
    }
}

void BatteryController::ReportCode(ErrorCode code)
{
    if (reportWriter_) {
        reportWriter_->WriteCode(code);
    }
}

void BatteryController::Initialize(ErrorSlot errorSlot, std::shared_ptr<IBatteryCharger> charger,
                                   const Config& config, std::shared_ptr<IJsonFile> batteryStateFile,
                                   std::shared_ptr<IUsbCon> usbConnection, std::shared_ptr<IReportWriter> reportWriter,
                                   std::shared_ptr<VoltageMonitor> thermistor)
{
    LOG(TRACE) << "Init...";
    config_ = config;
    errorSlot_ = std::move(errorSlot);
    charger_ = std::move(charger);
    batteryStateFile_ = std::move(batteryStateFile);
    usbConnection_ = std::move(usbConnection);
    reportWriter_ = std::move(reportWriter);
    thermistor_ = std::move(thermistor);
    // The members are already stored here, and Process() also returns at once without a charger,
    // so the controller stays idle instead of failing.
    if (!charger_) {
        LOG(FATAL) << "Battery charger is null!";
        return;
    }

    Json::Value& state = BatteryState();
    if (state.isNull()) {
        WithDefault(state, "ChargeCycles", 0U);
        WithDefault(state, "InternalResistanceOhm", 0.12);
    }
    if (config_.FakeFullBatteryLevel) {
        fakeFullBattery_ = true;
        LOG(INFO) << "Fake full battery level enabled";
    }
    LeaveLowPowerMode();
    // Forced, because the unforced call trusts status_.charging, which no Process() call has
    // filled yet; a charger left charging from before would be missed.
    StopCharging(true);
    charger_->SetLowInputVoltageThreshold(config_.LowInputVoltageThreshold);
    charger_->SetMaxChargeVoltage(config_.MaxChargeVoltage);
    charger_->SetOtg(true, 5.0F, 1.5F);

    const BatterySample sample = MakeSample(*charger_->GetAdcValues(true));
    // The three WithDefault() calls may run in any order. That is harmless: they touch different
    // keys, and AsFloat() copies the number out.
    estimator_->Initialize(sample, config_.ChargeEstimatorConfig, reportWriter_,
                           AsFloat(WithDefault(state, "InternalResistanceOhm", 0.12), 0.12F),
                           AsFloat(WithDefault(state, "maxChargeWh", 70.0), 70.0F),
                           AsFloat(WithDefault(state, "currChargeWh", 70.0), 70.0F));
    if (healthMonitor_) {
        healthMonitor_->Initialize(batteryStateFile_, config_.HealthMonitorConfig);
        // Connected after the forced stop above, so on a first initialization the monitor does not
        // receive that stop signal.
        AddObserver(healthMonitor_);
    }
    Process();
}

BatterySample BatteryController::MakeSample(const BatteryChargerAdcValues& measurement) const
{
    BatterySample sample;
    // A voltage of 2.9 V or less marks the sample invalid even when the charger calls its
    // measurement valid; the estimator still receives the sample with that mark.
    sample.valid = measurement.valid && static_cast<double>(measurement.vbat) > 2.9;
    sample.readTime = SteadyNanoseconds(measurement.readTime);
    sample.voltage = measurement.vbat;
    // One signed current: positive while charging, negative while discharging. With a charge
    // current of 0 and a discharge current of 0.8 A the sample holds -0.8 A.
    sample.current = measurement.chargeCurrent > 0.0F ? measurement.chargeCurrent : -measurement.dischargeCurrent;
    return sample;
}

// Precondition for writing a charge current, shared by StartCharging() and RefreshChargeCurrent().
// An invalid status counts as a refusal, whatever its other flags say.
bool BatteryController::ChargerAllowsCharging(const BatteryChargerStatus& status) const
{
    return status.valid && !status.otgOn && status.inputPresent && !status.batteryOverCurrentFault &&
           !status.inputOverCurrentFault && !status.inputOverVoltageFault && !status.otgOverVoltageFault;
}

// One control step. It has early exits: invalid charger data leaves status_ untouched, and a
// temperature outside the limits ends the step after the status update. Both skip the health
// monitor, the boost countdown and the reset of powerInputChanged_, so a plug-in noticed during
// such a step is still pending for the next complete one.
void BatteryController::Process()
{
    if (!charger_) {
        return;
    }
    const BatteryChargerStatus chargerStatus = *charger_->GetStatus(false);
    const BatteryChargerAdcValues* measurement = charger_->GetAdcValues(false);
    if (fakeFullBattery_) {
        // Works on a copy, so the charger's own measurement is not altered. Only validity and
        // battery voltage are replaced; currents and input voltage stay real, and the charger
        // status must still be valid below.
        fakeMeasurement_ = *measurement;
        fakeMeasurement_.valid = true;
        fakeMeasurement_.vbat = 7.5F;
        measurement = &fakeMeasurement_;
    } else if (!measurement->valid) {
        LOG(WARNING) << "Invalid sample or state received from charger!";
        return;
    }
    if (!chargerStatus.valid) {
        LOG(WARNING) << "Invalid sample or state received from charger!";
        return;
    }

    const BatterySample sample = MakeSample(*measurement);
    // Must precede the getters below, which are to reflect this sample.
    estimator_->Update(sample);
    // Taken from what the charger reports, not from what was commanded. After StartCharging() the
    // flag therefore turns true only in a later step.
    status_.charging = chargerStatus.preCharging || chargerStatus.fastCharging;
    status_.chargingWithPower = status_.charging;
    status_.otg = chargerStatus.otgOn;
    status_.stateOfChargePercent = estimator_->GetStateOfChargePercent();
    status_.samplingsLeft = estimator_->GetRemainingSamplings();
    status_.temperature = GetBatteryTemperature(false);
    status_.inputVoltage = measurement->vbus;
    status_.inputCurrent = measurement->inputCurrent;
    status_.correctedBatteryVoltage = estimator_->GetCompensatedVoltage(sample);
    status_.batteryCurrent = sample.current;
    status_.batteryVoltage = measurement->vbat;
    // Separates a missing thermistor from a cold battery: kMissingTemperature lies below -250 °C,
    // a temperature no real battery reading comes near.
    status_.temperatureValid = status_.temperature > -250.0F;
    Json::Value& state = BatteryState();
    status_.chargeCycles = AsUnsigned(WithDefault(state, "ChargeCycles", 0U));
    status_.internalResistance = AsFloat(WithDefault(state, "InternalResistanceOhm", 0.12), 0.12F);
    if (auto* estimator = dynamic_cast<ChargeEstimator*>(estimator_.get())) {
        status_.batteryHealthPercent = estimator->GetBatteryHealthPercent();
    } else {
        // Other estimators give health as a fraction. Clamping first keeps the conversion to
        // unsigned in range: 0.876 becomes 87.6 and rounds to 88, while 1.03 becomes 100.
        const float health = std::clamp(estimator_->GetBatteryHealth() * 100.0F, 0.0F, 100.0F);
        status_.batteryHealthPercent = static_cast<std::uint32_t>(std::lround(health));
    }

    if (status_.temperature < config_.MinBatteryTemperature || status_.temperature > config_.MaxBatteryTemperature) {
        std::ostringstream text;
        text << std::fixed << std::setprecision(1) << status_.temperature;
        LOG(ERROR) << "Battery temperature out of range (" << text.str() << "°C)!";
        if (status_.charging) {
            StopCharging(false);
        }
        // One report per excursion, however many steps it lasts. The flag covers both codes, so a
        // change from missing to too hot without a step in range between them is not reported
        // again.
        if (!temperatureErrorReported_) {
            temperatureErrorReported_ = true;
            const ErrorCode code = status_.temperatureValid ? kErrorTemperatureOutOfBounds : kErrorBatteryNotConnected;
            ReportCode(code);
            if (!errorSlot_.empty() && !errorSlot_.blocked()) {
                errorSlot_(code);
            }
        }
        return;
    }
    temperatureErrorReported_ = false;

    // Charging above the charging limit ages the battery: a warm battery is not
    // charged until it has cooled clearly below the limit.
    if (status_.temperature > config_.BatteryTemperatureChargingMax) {
        if (!chargingTooWarm_) {
            LOG(WARNING) << "Battery too warm to charge (" << status_.temperature << "°C)";
        }
        chargingTooWarm_ = true;
    } else if (status_.temperature < config_.BatteryTemperatureChargingMax - kChargingTemperatureHysteresis) {
        // Between the two bounds neither branch runs and the flag keeps its value. In the tests 46
        // °C sets it, 44 °C keeps it set and 42.5 °C clears it; a battery that warms up to 44 °C
        // from below goes on charging.
        chargingTooWarm_ = false;
    }

    if (status_.charging) {
        // Withdraws the flag set above when hardly any power flows. StopCharging() reads it, so
        // ending such a trickle leaves no "Stopped battery charging" entry.
        if (status_.batteryCurrent * status_.batteryVoltage < kMinimalChargingPower) {
            status_.chargingWithPower = false;
        }
        // Both conditions are needed: a high estimate alone does not end charging while the
        // battery still draws 0.1 A or more.
        if (status_.stateOfChargePercent > 99 && static_cast<double>(status_.batteryCurrent) < 0.1) {
            Audit("Battery fully charged");
            LOG(INFO) << "Battery fully charged.";
            StopCharging(false);
        } else if (chargingEnabled_ && status_.temperatureValid && !chargingTooWarm_) {
            RefreshChargeCurrent();
        } else {
            Audit("Battery charging interrupted");
            StopCharging(false);
        }
    } else if (chargingEnabled_ && !chargingTooWarm_) {
        // A fresh plug-in uses its own threshold; otherwise the battery must fall below the
        // recharge threshold. In the tests 90 % starts only after a plug-in, 84 % starts without
        // one.
        const bool afterPlugIn =
            powerInputChanged_ && status_.stateOfChargePercent < config_.ChargePlugInThresholdPercent;
        if (afterPlugIn || status_.stateOfChargePercent < config_.RechargeThresholdPercent) {
            StartCharging();
            if (usbConnection_) {
                // Called on every attempt, whether or not StartCharging() succeeded.
                usbConnection_->ResetDetection();
            }
        }
    }

    if (healthMonitor_) {
        healthMonitor_->Process(status_);
    }

    if (boostCountdown_ > 0) {
        --boostCountdown_;
        // The countdown runs in completed steps, not in seconds. With a USB host connected at zero
        // the boost is dropped, and it stays off until SetMaxInputCurrent() arms the countdown
        // again.
        if (boostCountdown_ == 0 && !(usbConnection_ && usbConnection_->IsConnected())) {
            if (charger_->SetInputCurrent(boostInputCurrent_)) {
                Audit("Started fast charging");
            } else {
                LOG(ERROR) << "Unable to switch to boost current [A]: " << boostInputCurrent_;
            }
        }
    }
    powerInputChanged_ = false;
}

// True only when a running charge was stopped; false means that the last status showed no charging
// or that the charger refused.
bool BatteryController::DisableCharging()
{
    chargingEnabled_ = false;
    return StopCharging(false);
}

void BatteryController::EnterLowPowerMode()
{
    // Cleared before the stop so that a later Process() does not start charging again.
    // LeaveLowPowerMode() does not set it back; charging has to be enabled separately.
    chargingEnabled_ = false;
    StopCharging(false);
    if (charger_ && charger_->SetLowPowerMode(true)) {
        status_.lowPowerMode = true;
        LOG(DEBUG) << "Battery Charger entered low power mode.";
    } else {
        LOG(ERROR) << "Battery Charger could not switch to low power mode!";
    }
}

void BatteryController::LeaveLowPowerMode()
{
    if (charger_ && charger_->SetLowPowerMode(false)) {
        status_.lowPowerMode = false;
        LOG(DEBUG) << "Battery Charger left low power mode.";
    } else {
        LOG(ERROR) << "Battery Charger could not disable low power mode!";
    }
}

void BatteryController::SetMaxInputCurrent(float limit, float boost)
{
    // Only the limit has a lower bound; the boost is merely capped. In the tests a limit and boost
    // of 0.01 A give 0.05 A and 0.01 A, and as the boost does not exceed the limit, no countdown
    // is armed.
    inputCurrentLimit_ = std::clamp(limit, kMinimalInputCurrent, kMaximalInputCurrent);
    boostInputCurrent_ = std::min(boost, kMaximalInputCurrent);
    if (!charger_ || !charger_->SetInputCurrent(inputCurrentLimit_)) {
        LOG(ERROR) << "Could not limit input current to [A]: " << inputCurrentLimit_;
    }
    if (boostInputCurrent_ > inputCurrentLimit_) {
        boostCountdown_ = static_cast<int>(config_.TimeBeforeEnableBoostCurrent);
    }
}

// Checks first, then watchdog, input current and charge current; the cycle is counted and
// observers are told only once the charger has accepted the charge current. A false result leaves
// the count unchanged.
bool BatteryController::StartCharging()
{
    // Has no check for too cold: Process() has already returned for temperatures below the minimum
    // before it gets here.
    if (!charger_ || status_.temperature > config_.MaxBatteryTemperature || !status_.temperatureValid ||
        chargingTooWarm_) {
        return false;
    }
    if (!ChargerAllowsCharging(*charger_->GetStatus(false))) {
        return false;
    }
    // Comes before the charge current, so charging is not switched on when the watchdog cannot be
    // enabled.
    if (!charger_->SetWatchdog(IBatteryCharger::WatchdogSettings::Seconds5)) {
        ReportCode(kErrorUnableToStartCharging);
        LOG(ERROR) << "Could not enable watchdog! Charging not activated.";
        return false;
    }
    // Clamping the stored values again does not change them, but a boost above the limit restarts
    // its countdown with each start.
    SetMaxInputCurrent(inputCurrentLimit_, boostInputCurrent_);
    if (!charger_->SetChargeCurrent(config_.MaxBatteryChargeCurrentA, true)) {
        ReportCode(kErrorUnableToStartCharging);
        LOG(ERROR) << "Could not start charging the battery!";
        return false;
    }
    if (batteryStateFile_) {
        Json::Value& state = BatteryState();
        // Counts starts, not full charges: a charge interrupted by warmth and resumed adds two.
        state["ChargeCycles"] = AsUnsigned(WithDefault(state, "ChargeCycles", 0U)) + 1U;
        batteryStateFile_->Write();
    }
    Audit("Started charging");
    chargingModeSignal_(true);
    return true;
}

bool BatteryController::StopCharging(bool force)
{
    // Without force, a stop is skipped when the last status showed no charging. status_.charging
    // itself is not cleared here; the next Process() takes it from the charger.
    if (!force && !status_.charging) {
        return false;
    }
    if (!charger_ || !charger_->SetChargeCurrent(0.0F, true)) {
        ReportCode(kErrorUnableToStopCharging);
        LOG(ERROR) << "Could not stop charging the battery!";
        return false;
    }
    if (status_.chargingWithPower) {
        Audit("Stopped battery charging");
    }
    chargingModeSignal_(false);
    return true;
}

// Writes the configured current again during a running charge, without counting a cycle or
// signalling observers. If the charger's status forbids charging, nothing is written and the
// decision is left to the next step.
void BatteryController::RefreshChargeCurrent()
{
    if (ChargerAllowsCharging(*charger_->GetStatus(false))) {
        charger_->SetChargeCurrent(config_.MaxBatteryChargeCurrentA, false);
    }
}

void BatteryController::BlockChargerWrites()
{
    if (charger_) {
        charger_->SetReadOnly(true);
    }
}

void BatteryController::UnblockChargerWrites()
{
    if (charger_) {
        charger_->SetReadOnly(false);
    }
}

// Returns -1 as the mark for "no valid measurement"; callers must not treat it as a voltage.
float BatteryController::GetBatteryVoltage(bool force)
{
    const BatteryChargerAdcValues* measurement = charger_ ? charger_->GetAdcValues(force) : nullptr;
    if (measurement == nullptr || !measurement->valid) {
        LOG(DEBUG) << "Battery charger sample is not valid.";
        return -1.0F;
    }
    return measurement->vbat;
}

float BatteryController::ThermistorTemperature(float volts)
{
    const float millivolts = volts * 1000.0F;
    // Also keeps the formula below away from 3300 mV, where it would divide by zero. At 3100 mV
    // the resistance would be 232.5 kOhm, about -39 °C, so colder readings count as missing too.
    if (millivolts >= 3100.0F) {
        return kMissingTemperature;
    }
    // The thermistor under a 15 kOhm pull-up to 3.3 V; Beta equation with
    // B = 3435 K and 10 kOhm at 25 degrees Celsius.
    const float resistance = millivolts * 15000.0F / (3300.0F - millivolts);
    // 0.099191 is 10000 x exp(-3435 / 298.15). Example: 1.32 V gives 1320 x 15000 / 1980 = 10
    // kOhm, the logarithm is about 11.521, and 3435 / 11.521 is 298.15 K, hence 25 °C. An input of
    // 0 V ends at -273.15 °C, which Process() treats as invalid.
    return static_cast<float>(3435.0 / std::log(static_cast<double>(resistance) / 0.099191) - 273.15);
}

float BatteryController::GetBatteryTemperature(bool force)
{
    float volts = 0.0F;
    // A thermistor channel takes precedence and makes force irrelevant. If it gives no reading the
    // temperature is missing; there is no fallback to the charger's cmpin value.
    if (thermistor_) {
        const auto reading = thermistor_->GetVoltage();
        if (!reading) {
            return kMissingTemperature;
        }
        volts = *reading;
    } else {
        const BatteryChargerAdcValues* measurement = charger_ ? charger_->GetAdcValues(force) : nullptr;
        if (measurement == nullptr || !measurement->valid) {
            LOG(DEBUG) << "Battery charger sample is not valid.";
            return kMissingTemperature;
        }
        volts = measurement->cmpin;
    }
    return ThermistorTemperature(volts);
}

// With a state file the value survives a restart, as Initialize() hands it back to the estimator,
// and the next completed status update shows it.
void BatteryController::SetBatteryResistance(float ohm)
{
    estimator_->SetInternalResistance(ohm);
    if (batteryStateFile_) {
        BatteryState()["InternalResistanceOhm"] = static_cast<double>(ohm);
        batteryStateFile_->Write();
        batteryStateFile_->Flush();
    }
    LOG(DEBUG) << "Updated internal battery resistance: " << ohm << " Ohm";
}

void BatteryController::AddObserver(const std::shared_ptr<BatteryControllerObserverInterface>& observer)
{
    if (observer) {
        observer->ConnectTo(chargingModeSignal_);
    }
}

// Appends three results in a fixed order: voltage, temperature, communication. The lower limits
// are inclusive and the upper ones exclusive, and the marks for missing readings are printed like
// ordinary values.
void BatteryController::RunSelfTest(std::shared_ptr<std::vector<SelfTestResult>> results)
{
    const float voltage = GetBatteryVoltage(false);
    std::ostringstream voltageText;
    voltageText << "Battery voltage: " << std::fixed << std::setprecision(2) << voltage << " V";
    const bool voltagePassed = config_.MinBatteryVoltage <= voltage && voltage < config_.MaxBatteryVoltage;
    results->push_back({voltagePassed, voltageText.str()});
    LOG(DEBUG) << "Battery voltage test: " << (voltagePassed ? "passed." : "failed.");

    const float temperature = GetBatteryTemperature(false);
    std::ostringstream temperatureText;
    temperatureText << "Battery temperature: " << std::fixed << std::setprecision(1) << temperature << " \u00BAC";
    const bool temperaturePassed =
        config_.MinBatteryTemperature <= temperature && temperature < config_.MaxBatteryTemperature;
    results->push_back({temperaturePassed, temperatureText.str()});
    LOG(DEBUG) << "Battery temperature test: " << (temperaturePassed ? "passed." : "failed.");

    const bool answers = charger_ && !charger_->GetDeviceInfo().empty();
    results->push_back({answers, answers ? "Communication with battery charger chip works"
                                         : "No communication with battery charger chip"});
    LOG(DEBUG) << "Battery i2c communication test: " << (answers ? "passed." : "failed.");
}

void BatteryController::LogChargerDiagnosticData()
{
    if (!charger_) {
        return;
    }
    const BatteryChargerStatus status = *charger_->GetStatus(false);
    // The battery temperature printed below comes from this cmpin value even when a thermistor
    // channel is in use, so it can differ from status_.temperature.
    const BatteryChargerAdcValues adc = *charger_->GetAdcValues(false);
    const auto seconds = [](std::chrono::steady_clock::time_point t) { return SteadyNanoseconds(t) / 1000000000; };
    std::ostringstream text;
    text << "Battery charger state: Valid: " << status.valid << " | Timestamp: " << seconds(status.readTime) << "\n"
         << "Input voltage good: " << status.inputPresent << " | Input over-voltage: " << status.inputOverVoltageFault
         << " | Input over-current: " << status.inputOverCurrentFault << "\n"
         << "Fast charge: " << status.fastCharging << " | Pre charge: " << status.preCharging
         << " | Battery over-current: " << status.batteryOverCurrentFault << "\n"
         << "OTG mode: " << status.otgOn << " | OTG over-voltage: " << status.otgOverVoltageFault
         << " | OTG under-voltage: " << status.otgUnderVoltageFault << "\n"
         << "Battery charger power sample: Valid: " << adc.valid << " | Timestamp: " << seconds(adc.readTime) << "\n"
         << "Input voltage: " << adc.vbus << "V | Input current: " << adc.inputCurrent
         << "A | Input current limit: " << adc.inputCurrentLimit << "A | System voltage: " << adc.vsys << "V\n"
         << "SoC (filtered): " << status_.stateOfChargePercent << "% | Battery voltage: " << adc.vbat
         << "V | Discharge current: " << adc.dischargeCurrent << "A | Charge current: " << adc.chargeCurrent
         << "A | CMPin voltage: " << adc.cmpin << "V | Battery temperature: " << ThermistorTemperature(adc.cmpin)
         << "°C\n"
         << "Measuring battery health: " << (healthMonitor_ && healthMonitor_->IsMeasuring())
         << " | Current battery health: " << estimator_->GetBatteryHealth()
         << " | Initial SoC fraction: " << (healthMonitor_ ? healthMonitor_->GetInitialSoC() : 0.0F)
         << " | Current charge energy: " << (healthMonitor_ ? healthMonitor_->GetChargeCounterWh() : 0.0F);
    LOG(DEBUG) << text.str();
}

}  // namespace kesto
