/*
 * Runs the charger's own ADC read and, when the read is forced, puts the separate channel's
 * voltage over the chip's vbat.
 */
#include "korvan-logic/device/BatteryChargerBq25713VoltageMonitor.h"

#include "kesto-utils/Log.h"

namespace korvan {

BatteryChargerBq25713VoltageMonitor::BatteryChargerBq25713VoltageMonitor(
    std::unique_ptr<kesto::IComm> link, std::shared_ptr<kesto::VoltageMonitor> batteryVoltage, NowFunction now) :
    kesto::BatteryChargerBq25713(std::move(link), std::move(now)), batteryVoltage_(std::move(batteryVoltage))
{
}

kesto::BatteryChargerAdcValues* BatteryChargerBq25713VoltageMonitor::GetAdcValues(bool force)
{
    kesto::BatteryChargerAdcValues* values = kesto::BatteryChargerBq25713::GetAdcValues(force);
    // The base class's block is changed in place; without a channel, or when not forced, it is
    // passed on as it came.
    if (force && batteryVoltage_) {
        if (const auto volts = batteryVoltage_->GetVoltage()) {
            values->vbat = *volts;
        } else {
            LOG(ERROR) << "Battery voltage channel gives no reading";
            values->valid = false;
        }
    }
    return values;
}

}  // namespace korvan
