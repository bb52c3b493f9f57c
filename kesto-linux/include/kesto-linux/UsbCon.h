#pragma once

#include <cstdint>
#include <string>

#include "kesto-linux/IUsbCon.h"

namespace kesto {

// Detects a USB host through the received-bytes counters of the two network
// gadget interfaces (usb0, usb1): a host is connected when either counter has
// grown since the last ResetDetection.
class UsbCon : public IUsbCon {
public:
    static constexpr const char* kDefaultDetectionCounter0 =
        "/sys/devices/soc0/soc/2100000.aips-bus/2184000.usb/ci_hdrc.0/gadget/net/usb0/statistics/rx_bytes";
    static constexpr const char* kDefaultDetectionCounter1 =
        "/sys/devices/soc0/soc/2100000.aips-bus/2184000.usb/ci_hdrc.0/gadget/net/usb1/statistics/rx_bytes";

    // Paths of the two counter files ("DetectionCounter0", "DetectionCounter1").
    struct Config {
        std::string detectionCounter0 = kDefaultDetectionCounter0;
        std::string detectionCounter1 = kDefaultDetectionCounter1;
    };

    explicit UsbCon(const Config& config);

    void ResetDetection() override;

    // A counter that was unreadable at the reset makes the port count as connected
    // from then on (detection is impossible, so a host is assumed); a counter that
    // cannot be read later counts as no growth.
    bool IsConnected() override;

    // The counter in the file: leading white space, then the decimal digits up to
    // the first other character. The counters are 64 bits wide; -1 (with an error
    // log) when the file cannot be opened or holds no counter.
    static std::int64_t ReadCounter(const std::string& path);

private:
    std::string path0_;
    std::string path1_;
    std::int64_t baseline0_ = -1;
    std::int64_t baseline1_ = -1;
    bool connected_ = false;
};

}  // namespace kesto
