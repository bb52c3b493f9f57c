/*
 * Estimates the real capacity of the battery from one charging run. ChargingModeChanged(true) arms
 * a measurement at a low state of charge, Process then integrates battery power over steady time
 * at each status, and Finish divides the counted energy by the fraction of charge it covered. The
 * result goes to the battery state file, if there is one, and back into the estimator. A ready
 * head keeps moving the starting point, so energy counts only while the head is not ready.
 */
#include "kesto-power/BatteryHealthMonitor.h"

#include <algorithm>
#include <cstdio>

#include "kesto-utils/DateTime.h"
#include "kesto-utils/Log.h"

namespace kesto {

// The estimator is used without a null check everywhere below, so it must be set. A null clock is
// replaced by a SystemClock.
BatteryHealthMonitor::BatteryHealthMonitor(std::shared_ptr<IChargeEstimator> estimator,
                                           std::shared_ptr<SystemClock> clock) :
    estimator_(std::move(estimator)), clock_(clock ? std::move(clock) : std::make_shared<SystemClock>())
{
}

// Call this before a measurement starts. MaximalSoCToMeasureHealth must lie below
// FullyChargedSoCFraction, because Finish divides by the distance between the start and the
// latter. With a null file the result reaches the estimator only.
void BatteryHealthMonitor::Initialize(const std::shared_ptr<IJsonFile>& batteryStateFile, Config config)
{
    batteryStateFile_ = batteryStateFile;
    settings_ = config;
}

// A repeated start leaves the running measurement and its counter untouched. A stop, or a start at
// or above the limit, ends in the idle state without a result.
void BatteryHealthMonitor::ChargingModeChanged(bool charging)
{
    const float soc = estimator_->GetStateOfChargeFraction();
    if (isMeasuring_ && charging) {
        LOG(ERROR) << "Cannot start charging multiple times";
        return;
    }
    if (charging && soc < settings_.MaximalSoCToMeasureHealth) {
        LOG(INFO) << "Battery health: Process started. SoC fraction: " << soc;
        initialSoC_ = soc;
        measurementStart_ = clock_->SteadyNanoseconds();
        isMeasuring_ = true;
        counting_ = false;
        chargeCounter_ = 0.0F;
        return;
    }
    isMeasuring_ = false;
    LOG(INFO) << "Battery health: Process was not started, or stopped if was running";
}

// Leaves isMeasuring_ alone: an armed measurement goes on from the present charge and time once
// the head is no longer ready.
void BatteryHealthMonitor::RestartBaseline()
{
    counting_ = false;
    initialSoC_ = estimator_->GetStateOfChargeFraction();
    measurementStart_ = clock_->SteadyNanoseconds();
    chargeCounter_ = 0.0F;
}

void BatteryHealthMonitor::Process(const BatteryStatusInternal& status)
{
    if (settings_.DiagnosticLog) {
        DiagnosticLog(status);
    }
    if (observer_ && !observer_->IsNotReady()) {
        // The powered head draws from the charge: nothing counted now is battery energy.
        RestartBaseline();
        // Keeps initialSoC_ of a running measurement at or below the limit, so the divisor in
        // Finish does not shrink towards zero.
        if (isMeasuring_ && estimator_->GetStateOfChargeFraction() > settings_.MaximalSoCToMeasureHealth) {
            LOG(INFO) << "Charged above max SoC to measure health";
            isMeasuring_ = false;
        }
        return;
    }
    if (!isMeasuring_) {
        counting_ = false;
        chargeCounter_ = 0.0F;
        initialSoC_ = 0.0F;
        return;
    }
    if (estimator_->GetStateOfChargeFraction() <= settings_.FullyChargedSoCFraction) {
        // Said once when counting starts: the counter runs every status poll
        // for hours, and a resting instrument keeps its log quiet.
        if (!counting_) {
            LOG(TRACE) << "Battery health: Run coulomb counter";
            counting_ = true;
        }
        // Steady time: a wall-clock step must not add energy that was never charged.
        const std::int64_t now = clock_->SteadyNanoseconds();
        const auto elapsedMs = static_cast<float>((now - measurementStart_) / 1000000);
        // Milliseconds times watts, brought to watt-hours: 3,600,000 ms at 8 V and 1.25 A give
        // 3,600,000 * 10 / 1000 / 3600 = 10 Wh.
        chargeCounter_ += elapsedMs * (status.correctedBatteryVoltage * status.batteryCurrent) / 1000.0F / 3600.0F;
        // Moves the start on so that the next step adds just its own interval.
        measurementStart_ = now;
    }
    // Without counted energy there is nothing to divide, so the measurement stays armed.
    if (estimator_->GetStateOfChargeFraction() > settings_.FullyChargedSoCFraction && chargeCounter_ > 0.0F) {
        Finish();
    }
}

void BatteryHealthMonitor::Finish()
{
    LOG(INFO) << "Battery health estimated, SoC fraction at finish: " << estimator_->GetStateOfChargeFraction();
    // With 30 Wh counted from 0.299 to 0.899 the capacity is 30 / 0.6 = 50 Wh. A result under half
    // the maximum charge is raised to that half: 18 / 0.6 = 30 becomes 35 for a 70 Wh battery.
    const float capacity = std::max(chargeCounter_ / (settings_.FullyChargedSoCFraction - initialSoC_),
                                    0.5F * estimator_->GetMaxChargeWh());
    // Too high a value is logged but kept, so the health can exceed 1.
    if (capacity > estimator_->GetMaxChargeWh()) {
        LOG(INFO) << "Overestimated actual battery capacity";
    }
    if (batteryStateFile_) {
        auto& state = batteryStateFile_->GetJson()["BatteryState"];
        state["currChargeWh"] = static_cast<double>(capacity);
        state["BatteryCapTimestamp"] = DateTimeToLocalString(clock_->Now());
        batteryStateFile_->Write();
        batteryStateFile_->Flush();
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(capacity));
    LOG(TRACE) << "Updated battery capacity to be: " << text;
    estimator_->SetCurrentChargeWh(capacity);
    // The next measurement needs a new ChargingModeChanged(true); the next Process clears the
    // counter.
    isMeasuring_ = false;
    LOG(INFO) << "Battery health: Process was ended";
}

// Process calls this before its early returns, so the counter shown is the one left by the
// previous step.
void BatteryHealthMonitor::DiagnosticLog(const BatteryStatusInternal& status) const
{
    LOG(TRACE) << "Battery health\n"
               << "Max SoC to measure: " << settings_.MaximalSoCToMeasureHealth << " | "
               << "Fully charged fraction: " << settings_.FullyChargedSoCFraction << "\n"
               << "Current health: " << estimator_->GetBatteryHealth() << " | "
               << "Is measuring: " << (isMeasuring_ ? 1 : 0) << " | "
               << "SoC: " << estimator_->GetStateOfChargePercent() << "% | "
               << "Initial SoC: " << initialSoC_ << " | "
               << "Battery voltage: " << status.correctedBatteryVoltage << " V | "
               << "Battery current: " << status.batteryCurrent << " A | "
               << "Charge counter: " << chargeCounter_ << " Wh";
}

}  // namespace kesto
