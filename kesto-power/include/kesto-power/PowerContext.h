/*
 * Bundles shared pointers to the hardware and service objects, plus a name-keyed map of voltage
 * monitors, so that a power state can reach them through the manager's GetContext. The constructor
 * only stores what it is given, and the public members are then used directly. Each holder of the
 * context shares ownership, so these objects live at least as long as the context refers to them.
 */
#pragma once

#include <map>
#include <memory>
#include <string>

#include "kesto-linux/ICpuPowerManager.h"
#include "kesto-linux/IUsbPd.h"
#include "kesto-power/AtexGPIOController.h"
#include "kesto-power/BatteryController.h"
#include "kesto-power/PowerOnOff.h"
#include "kesto-power/VoltageMonitor.h"
#include "kesto-utils/IReportWriter.h"

namespace kesto {

// Everything the power states act on, handed to them in one record.
class PowerContext {
public:
    using VoltageMonitorMap = std::map<std::string, std::shared_ptr<VoltageMonitor>>;

    // The parameters bear the members' names: inside each initialiser's parentheses the name means
    // the parameter, which is left moved-from, so code added to the body would need this-> to
    // reach the member.
    PowerContext(std::shared_ptr<BatteryController> batteryController, std::shared_ptr<IUsbPd> usbPd,
                 std::shared_ptr<PowerOnOff> powerOnOff, std::shared_ptr<IAtexController> atexController,
                 VoltageMonitorMap voltageMonitors, std::shared_ptr<ICpuPowerManager> cpuPowerManager,
                 std::shared_ptr<IReportWriter> reportWriter) :
        batteryController(std::move(batteryController)),
        usbPd(std::move(usbPd)),
        powerOnOff(std::move(powerOnOff)),
        atexController(std::move(atexController)),
        voltageMonitors(std::move(voltageMonitors)),
        cpuPowerManager(std::move(cpuPowerManager)),
        reportWriter(std::move(reportWriter))
    {
    }

    // The monitor of the channel, or none.
    std::shared_ptr<VoltageMonitor> GetVoltageMonitor(const std::string& name) const
    {
        // Uses find because operator[] would insert an empty entry for an unknown name and cannot
        // be called on a const map.
        const auto found = voltageMonitors.find(name);
        return found == voltageMonitors.end() ? nullptr : found->second;
    }

    std::shared_ptr<BatteryController> batteryController;
    std::shared_ptr<IUsbPd> usbPd;
    std::shared_ptr<PowerOnOff> powerOnOff;
    std::shared_ptr<IAtexController> atexController;
    VoltageMonitorMap voltageMonitors;
    std::shared_ptr<ICpuPowerManager> cpuPowerManager;
    std::shared_ptr<IReportWriter> reportWriter;
};

}  // namespace kesto
