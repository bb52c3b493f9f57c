#pragma once

#include <cstdint>
#include <memory>

#include "kesto-utils/IReportWriter.h"
#include "kesto-utils/IirFilter.h"

namespace kesto {

// One battery measurement as the estimator takes it.
struct BatterySample {
    bool valid = false;
    std::int64_t readTime = 0;  // steady-clock nanoseconds of the measurement
    float voltage = 0.0F;       // V at the terminals
    float current = 0.0F;       // A, positive while charging
};

// Turns battery measurements into a state of charge, an energy reserve, the
// number of sampling runs it allows and a battery health.
class IChargeEstimator {
public:
    struct Config {
        float ChargePerSamplingWh = 1.5F;
        float CriticalBatteryHealthThreshold = 0.6F;
        float MinimalChargeWh = 10.0F;
        float MaxChargeVoltage = 8.35F;
    };

    virtual ~IChargeEstimator() = default;
    virtual void Initialize(const BatterySample& sample, const Config& config,
                            std::shared_ptr<IReportWriter> reportWriter, float internalResistanceOhm,
                            float maxChargeWh, float currChargeWh) = 0;
    // Measured capacity over design capacity.
    virtual float GetBatteryHealth() = 0;
    virtual float GetMaxChargeWh() = 0;
    virtual void SetCurrentChargeWh(float wh) = 0;
    // Not clamped: above 1 over the full voltage, below 0.1 under the empty one.
    virtual float GetStateOfChargeFraction() = 0;
    virtual std::uint32_t GetStateOfChargePercent() = 0;
    virtual float GetAvailableChargeWh() = 0;
    virtual float GetCompensatedVoltage(const BatterySample& sample) = 0;
    virtual void SetInternalResistance(float ohm) = 0;
    virtual std::uint32_t GetRemainingSamplings() = 0;
    virtual void Update(const BatterySample& sample) = 0;
    virtual void InitFilter(const BatterySample& sample) = 0;
    virtual void FilterSample(const BatterySample& sample) = 0;
};

// Compensates the battery voltage for the internal resistance, smooths it with
// a second-order low-pass and maps it linearly onto the state of charge:
// 6.7 V is 10 %, 8.3 V is 100 %.
class ChargeEstimator : public IChargeEstimator {
public:
    static constexpr float kFullVoltage = 8.3F;
    static constexpr float kEmptyVoltage = 6.7F;

    ChargeEstimator();

    void Initialize(const BatterySample& sample, const Config& config, std::shared_ptr<IReportWriter> reportWriter,
                    float internalResistanceOhm, float maxChargeWh, float currChargeWh) override;
    float GetBatteryHealth() override;
    std::uint32_t GetBatteryHealthPercent();
    float GetMaxChargeWh() override;
    void SetCurrentChargeWh(float wh) override;
    float GetStateOfChargeFraction() override;
    std::uint32_t GetStateOfChargePercent() override;
    float GetAvailableChargeWh() override;
    float GetCompensatedVoltage(const BatterySample& sample) override;
    void SetInternalResistance(float ohm) override;
    std::uint32_t GetRemainingSamplings() override;
    void Update(const BatterySample& sample) override;
    void InitFilter(const BatterySample& sample) override;
    void FilterSample(const BatterySample& sample) override;

    float GetFilteredVoltage() const { return filteredVoltage_; }

private:
    IirFilter filter_{2};
    bool filterInitialized_ = false;
    BatterySample lastSample_;
    float filteredVoltage_ = 0.0F;
    float internalResistance_ = 0.13F;
    float maxChargeWh_ = 70.0F;
    float currChargeWh_ = 70.0F;
    float fullVoltage_ = kFullVoltage;
    float emptyVoltage_ = kEmptyVoltage;
    Config config_{0.0F, 0.0F, 0.0F, 0.0F};
    std::shared_ptr<IReportWriter> reportWriter_;
};

}  // namespace kesto
