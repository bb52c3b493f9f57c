#pragma once

#include <memory>
#include <string>

#include <sigc++/trackable.h>

#include "kesto-linux/IUsbPd.h"
#include "kesto-power/VoltageMonitor.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/SelfTest.h"
#include "kesto-utils/Signal.h"

namespace kesto {

// A simulated USB-C power input. With a voltage monitor of the USB input it polls
// it every 500 ms and follows its level: none, or a sink at 5, 9, 15 or 20 V.
// Without a monitor the port stays unconnected.
class UsbPdFake : public IUsbPd, public ISelfTestable, public sigc::trackable {
public:
    static constexpr std::chrono::milliseconds kPollInterval{500};

    UsbPdFake(const Config& config, std::shared_ptr<VoltageMonitor> voltageMonitor,
              std::shared_ptr<IMainloop> mainloop);

    // Emitted when a poll changed the simulated port.
    Signal<> TypeCChanged;

    const Status* GetStatus(bool update) override;
    void UpdateConfiguration() override { Poll(); }
    // Reads the input voltage; true when the status changed.
    bool Poll();
    void RunSelfTest(std::shared_ptr<std::vector<SelfTestResult>> results) override;

    static std::string StatusText(const Status& status);

private:
    Config config_;
    std::shared_ptr<VoltageMonitor> voltageMonitor_;
    Status status_;
    std::unique_ptr<ITimerTask> poll_;
};

}  // namespace kesto
