#pragma once

#include <cstdint>

namespace kesto {

// The battery as the last process step of the battery controller saw it.
struct BatteryStatusInternal {
    bool temperatureValid = false;
    bool charging = false;
    // Charging with at least the minimal charge power.
    bool chargingWithPower = false;
    bool otg = false;
    bool lowPowerMode = false;
    std::uint32_t stateOfChargePercent = 0;
    std::uint32_t samplingsLeft = 0;
    float temperature = 0.0F;  // degrees Celsius
    std::uint32_t chargeCycles = 0;
    float internalResistance = 0.0F;  // ohm
    std::uint32_t batteryHealthPercent = 0;
    float inputVoltage = 0.0F;             // V
    float inputCurrent = 0.0F;             // A
    float correctedBatteryVoltage = 0.0F;  // V, internal resistance compensated
    float batteryVoltage = 0.0F;           // V, as measured
    float batteryCurrent = 0.0F;           // A, positive while charging
};

}  // namespace kesto
