#pragma once

#include <memory>

#include "kesto-hal/BatteryChargerBq25713.h"
#include "kesto-hal/IComm.h"
#include "kesto-power/VoltageMonitor.h"

namespace korvan {

// The charger chip driver with the board's own battery-voltage channel beside
// it: a forced reading takes the battery voltage from the channel, which is more
// exact than the chip's. Unforced readings are the driver's, cached or fresh.
// Without a channel the charger works on its own readings.
class BatteryChargerBq25713VoltageMonitor : public kesto::BatteryChargerBq25713 {
public:
    BatteryChargerBq25713VoltageMonitor(std::unique_ptr<kesto::IComm> link,
                                        std::shared_ptr<kesto::VoltageMonitor> batteryVoltage,
                                        NowFunction now = &SteadyClock::now);

    // A forced reading whose channel gives no voltage is marked invalid: an
    // unknown battery voltage must never pass for 0 V.
    kesto::BatteryChargerAdcValues* GetAdcValues(bool force) override;

    std::shared_ptr<kesto::VoltageMonitor> GetBatteryVoltageMonitor() const { return batteryVoltage_; }

private:
    std::shared_ptr<kesto::VoltageMonitor> batteryVoltage_;
};

}  // namespace korvan
