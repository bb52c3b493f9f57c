#pragma once

#include <memory>

#include "kesto-hal/BatteryChargerBq25713.h"
#include "kesto-hal/IComm.h"
#include "kesto-power/VoltageMonitor.h"

namespace korvan {

// The charger chip driver with the board's own battery-voltage channel beside
// it. Stand-in until the battery voltage is read from the channel: keeps it.
// Without a channel the charger works on its own readings.
class BatteryChargerBq25713VoltageMonitor : public kesto::BatteryChargerBq25713 {
public:
    BatteryChargerBq25713VoltageMonitor(std::unique_ptr<kesto::II2C> link,
                                        std::shared_ptr<kesto::VoltageMonitor> batteryVoltage) :
        kesto::BatteryChargerBq25713(std::move(link)), batteryVoltage_(std::move(batteryVoltage))
    {
    }
    std::shared_ptr<kesto::VoltageMonitor> GetBatteryVoltageMonitor() const { return batteryVoltage_; }

private:
    std::shared_ptr<kesto::VoltageMonitor> batteryVoltage_;
};

}  // namespace korvan
