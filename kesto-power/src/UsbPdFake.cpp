/*
 * Simulates a USB-C port whose role and current limits follow the measured voltage, or are set
 * directly by SetSimulatedRole.
 */
#include "kesto-power/UsbPdFake.h"

namespace kesto {

UsbPdFake::UsbPdFake(const Config& config, std::shared_ptr<VoltageMonitor> voltageMonitor,
                     std::shared_ptr<IMainloop> mainloop) :
    UsbTypeCChanged(std::move(mainloop)), config_(config), voltageMonitor_(std::move(voltageMonitor))
{
    UpdateConfiguration();
}

// The pointer refers to the member, so a later update changes what the caller sees through it.
const IUsbPd::Status* UsbPdFake::GetStatus(bool update)
{
    if (update) {
        UpdateConfiguration();
    }
    return &status_;
}

// Without a monitor the status stays as it is, which lets a simulated role survive an update. A
// failed reading counts as 0 V.
void UsbPdFake::UpdateConfiguration()
{
    if (!voltageMonitor_) {
        return;
    }
    const float volts = voltageMonitor_->GetVoltage().value_or(0.0F);
    status_.inputVoltage = volts;
    status_.role = volts > kSinkThresholdVolts ? kRoleSink : kRoleUnconnected;
    status_.maxInputCurrent = status_.role == kRoleSink ? config_.nonPdInputCurrentA : 0.0F;
    status_.maxInputCurrentWithBoost = status_.role == kRoleSink ? config_.nonPdInputBoostCurrentA : 0.0F;
}

void UsbPdFake::RunSelfTest(std::shared_ptr<std::vector<SelfTestResult>> results)
{
    results->push_back({true, "USB PD: simulated"});
}

// Emits after all fields are set, so handlers read a consistent status. With a monitor, the next
// update replaces these values.
void UsbPdFake::SetSimulatedRole(int role, float inputVoltage)
{
    status_.role = role;
    status_.inputVoltage = inputVoltage;
    status_.maxInputCurrent = role == kRoleSink ? config_.nonPdInputCurrentA : 0.0F;
    status_.maxInputCurrentWithBoost = role == kRoleSink ? config_.nonPdInputBoostCurrentA : 0.0F;
    UsbTypeCChanged.Emit();
}

}  // namespace kesto
