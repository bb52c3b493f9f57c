#pragma once

#include <memory>

#include "kesto-linux/IUsbPd.h"
#include "kesto-power/VoltageMonitor.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/SelfTest.h"
#include "kesto-utils/Signal.h"

namespace kesto {

// A simulated USB-C port. With a voltage monitor the role follows the simulated
// "Vusb" channel: above 4.5 V the instrument is a sink taking the configured
// non-PD current; otherwise the port is unconnected.
class UsbPdFake : public IUsbPd, public ISelfTestable {
public:
    static constexpr float kSinkThresholdVolts = 4.5F;

    UsbPdFake(const Config& config, std::shared_ptr<VoltageMonitor> voltageMonitor,
              std::shared_ptr<IMainloop> mainloop);

    // Emitted when the simulated port changes its role.
    Signal<> UsbTypeCChanged;

    const Status* GetStatus(bool update) override;
    void UpdateConfiguration() override;
    void RunSelfTest(std::shared_ptr<std::vector<SelfTestResult>> results) override;

    // Changes the simulated port and announces it.
    void SetSimulatedRole(int role, float inputVoltage);

private:
    Config config_;
    std::shared_ptr<VoltageMonitor> voltageMonitor_;
    Status status_;
};

}  // namespace kesto
