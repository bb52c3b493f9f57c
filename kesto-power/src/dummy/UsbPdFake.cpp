/*
 * Emulates USB-C power negotiation from a measured port voltage. A timer calls Poll, which rounds
 * the voltage to a supply level, rebuilds the status when that level changes and reports the
 * change, upon which TypeCChanged is emitted.
 */
#include "kesto-power/UsbPdFake.h"

#include <sstream>

#include "kesto-utils/Log.h"

namespace kesto {
namespace {

// The supply levels a USB-C source offers.
float SupplyLevel(float volts)
{
    // Each band absorbs measuring error around its level: 4.8 V gives 5 V and 8.7 V gives 9 V.
    if (volts <= 3.5F) {
        return 0.0F;
    }
    if (volts <= 7.0F) {
        return 5.0F;
    }
    if (volts <= 12.0F) {
        return 9.0F;
    }
    if (volts <= 17.5F) {
        return 15.0F;
    }
    return 20.0F;
}

}  // namespace

UsbPdFake::UsbPdFake(const Config& config, std::shared_ptr<VoltageMonitor> voltageMonitor,
                     std::shared_ptr<IMainloop> mainloop) :
    TypeCChanged(mainloop), config_(config), voltageMonitor_(std::move(voltageMonitor))
{
    if (voltageMonitor_ && mainloop) {
        poll_ = mainloop->CreateTimerTask(
            [this] {
                if (Poll()) {
                    TypeCChanged.Emit();
                }
                return true;
            },
            kPollInterval);
    }
}

const IUsbPd::Status* UsbPdFake::GetStatus(bool update)
{
    if (update) {
        UpdateConfiguration();
    }
    return &status_;
}

// Returns true only when the status was rebuilt. A failed reading counts as 0 V and so looks like
// an unplugged cable.
bool UsbPdFake::Poll()
{
    float volts = 0.0F;
    if (voltageMonitor_) {
        const auto reading = voltageMonitor_->GetVoltage();
        if (!reading) {
            LOG(ERROR) << "USB Voltage measurement could not be read";
        }
        volts = reading.value_or(0.0F);
    }
    const float level = SupplyLevel(volts);
    // Exact float comparison works because the stored voltage is itself a value returned by
    // SupplyLevel. Noise within a band, say 4.9 V to 5.1 V, causes no event.
    if (level == status_.inputVoltage) {
        return false;
    }
    LOG(INFO) << "Voltage on the USB-C Port has changed: " << volts
              << "V -> updating the Fake PD Role accordingly";
    // Only the 0 V level gets here; resetting the whole status also drops the old current limits.
    if (level <= 0.5F) {
        status_ = Status{};
    } else {
        status_.role = kRoleSink;
        status_.inputVoltage = level;
        const bool usbDefault = level == 5.0F;
        // At 5 V the configured non-PD limits apply; the higher levels get 3 A with and without
        // boost.
        status_.maxInputCurrent = usbDefault ? config_.nonPdInputCurrentA : 3.0F;
        status_.maxInputCurrentWithBoost = usbDefault ? config_.nonPdInputBoostCurrentA : 3.0F;
    }
    LOG(INFO) << StatusText(status_);
    return true;
}

std::string UsbPdFake::StatusText(const Status& status)
{
    static const char* const kRoles[] = {"UNCONNECTED", "SINK", "SOURCE"};
    std::ostringstream text;
    // The range check keeps an unexpected role from indexing past the three names.
    text << "{ " << (status.role >= 0 && status.role <= 2 ? kRoles[status.role] : "(unknown)") << ": "
         << status.inputVoltage << "V @ " << status.maxInputCurrent << "A (boost=" << status.maxInputCurrentWithBoost
         << "A) }";
    return text.str();
}

void UsbPdFake::RunSelfTest(std::shared_ptr<std::vector<SelfTestResult>> results)
{
    results->push_back({true, "USB PD Emulator"});
}

}  // namespace kesto
