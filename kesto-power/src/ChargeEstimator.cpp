/*
 * Turns battery voltage readings into a state of charge, a health figure and the number of
 * samplings left. Update takes a new reading, removes the voltage drop over the internal
 * resistance and smooths the rest with a low-pass filter; the getters calculate from that filtered
 * voltage and the stored charge values. Initialize has to come first, as it supplies the
 * resistance, the charges and, with a valid sample, the filter's starting point.
 */
#include "kesto-power/ChargeEstimator.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kesto {
namespace {

// Second-order Butterworth low-pass, cut-off at 0.032 of the sampling rate,
// unity gain at zero frequency.
const std::vector<float> kFilterA = {-1.71721184F, 0.752516150F};
// The coefficients add up to 0.035304, as does 1 - 1.717212 + 0.752516, which is where the unity
// gain comes from.
const std::vector<float> kFilterB = {0.00882609002F, 0.0176521707F, 0.00882609002F};

// Clamps before the cast, since converting a negative float to an unsigned type is undefined. A
// fraction of 0.5714 gives 57, 1.11 gives 100.
std::uint32_t ToPercent(float fraction)
{
    const float percent = std::min(std::max(fraction * 100.0F, 0.0F), 100.0F);
    return static_cast<std::uint32_t>(std::lround(percent));
}

}  // namespace

ChargeEstimator::ChargeEstimator() = default;

void ChargeEstimator::Initialize(const BatterySample& sample, const Config& config,
                                 std::shared_ptr<IReportWriter> reportWriter, float internalResistanceOhm,
                                 float maxChargeWh, float currChargeWh)
{
    config_ = config;
    reportWriter_ = std::move(reportWriter);
    internalResistance_ = internalResistanceOhm;
    maxChargeWh_ = maxChargeWh;
    currChargeWh_ = currChargeWh;
    // Comes after the resistance is set, because the starting voltage is compensated with it. The
    // sample is not kept in lastSample_, so Update may filter the same reading once more.
    InitFilter(sample);
}

// Current counts as positive while charging, when the terminals read too high. At 0.12 Ohm, 7.0 V
// becomes 6.88 V at 1 A and 7.12 V at -1 A.
float ChargeEstimator::GetCompensatedVoltage(const BatterySample& sample)
{
    return sample.voltage - sample.current * internalResistance_;
}

void ChargeEstimator::InitFilter(const BatterySample& sample)
{
    if (!sample.valid) {
        return;
    }
    const float compensated = GetCompensatedVoltage(sample);
    // Starting at the measured voltage spares the filter a slow climb from zero.
    filter_.InitializeFilter(kFilterA, kFilterB, compensated);
    filteredVoltage_ = compensated;
    filterInitialized_ = true;
}

void ChargeEstimator::FilterSample(const BatterySample& sample)
{
    if (!sample.valid) {
        return;
    }
    if (!filterInitialized_) {
        InitFilter(sample);
    }
    filteredVoltage_ = filter_.Filter(GetCompensatedVoltage(sample));
}

void ChargeEstimator::Update(const BatterySample& sample)
{
    // The charger's cached measurement comes back unchanged within its cache
    // time: only a newer one is a new sample.
    if (sample.readTime > lastSample_.readTime) {
        FilterSample(sample);
        // An invalid sample is remembered as well, so its read time counts as seen although the
        // filter did not move.
        lastSample_ = sample;
    }
}

// The empty voltage stands for 10 %, not 0: between 6.7 V and 8.3 V, 7.5 V gives 0.1 + 0.5 * 0.9 =
// 0.55. The result is not clamped and can leave the range 0 to 1.
float ChargeEstimator::GetStateOfChargeFraction()
{
    const float voltageFraction = (filteredVoltage_ - emptyVoltage_) / (fullVoltage_ - emptyVoltage_);
    return static_cast<float>(0.1 + static_cast<double>(voltageFraction) * 0.9);
}

std::uint32_t ChargeEstimator::GetStateOfChargePercent()
{
    return ToPercent(GetStateOfChargeFraction());
}

float ChargeEstimator::GetBatteryHealth()
{
    return maxChargeWh_ > 0.0F ? currChargeWh_ / maxChargeWh_ : 0.0F;
}

std::uint32_t ChargeEstimator::GetBatteryHealthPercent()
{
    return ToPercent(GetBatteryHealth());
}

float ChargeEstimator::GetMaxChargeWh()
{
    return maxChargeWh_;
}

// Stores the charge first, as the health is derived from it. Each call below the threshold writes
// another warning.
void ChargeEstimator::SetCurrentChargeWh(float wh)
{
    currChargeWh_ = wh;
    const float health = GetBatteryHealth();
    if (health < config_.CriticalBatteryHealthThreshold && reportWriter_) {
        reportWriter_->WriteWithValue(IReportWriter::kCategoryWarning,
                                      "Critical battery health, replacement recommended", ReportValueUnit::kNone,
                                      health);
    }
}

float ChargeEstimator::GetAvailableChargeWh()
{
    return GetMaxChargeWh() * GetBatteryHealth() * GetStateOfChargeFraction();
}

// Applies to later samples; the voltage already filtered is not recalculated.
void ChargeEstimator::SetInternalResistance(float ohm)
{
    internalResistance_ = ohm;
}

std::uint32_t ChargeEstimator::GetRemainingSamplings()
{
    if (config_.ChargePerSamplingWh <= 0.0F) {
        return 0;
    }
    // A charge under the minimum gives 0 instead of a negative number, and the cast drops a
    // started run: 19.9 counts as 19.
    const float runs = std::max(0.0F, (GetAvailableChargeWh() - config_.MinimalChargeWh) / config_.ChargePerSamplingWh);
    return static_cast<std::uint32_t>(runs);
}

}  // namespace kesto
