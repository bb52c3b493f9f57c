#pragma once

#include <string>

namespace kesto {

// The power side of the instrument's USB-C port: its role, the input voltage and
// the input current the power source allows.
class IUsbPd {
public:
    static constexpr const char* kDefaultPowerSupplyPath =
        "/sys/devices/soc0/soc/2100000.aips-bus/21f8000.i2c/i2c-3/3-0050/power_supply/tcpm-source-psy-3-0050";
    static constexpr const char* kDefaultTypeCPath = "/sys/devices/soc0/soc/2100000.aips-bus/21f8000.i2c/i2c-3/3-0050/typec";

    static constexpr int kRoleUnconnected = 0;
    static constexpr int kRoleSink = 1;    // the instrument takes power
    static constexpr int kRoleSource = 2;  // the instrument gives power

    struct Status {
        int role = kRoleUnconnected;
        float inputVoltage = 0.0f;            // volts
        float maxInputCurrent = 0.0f;         // amperes
        float maxInputCurrentWithBoost = 0.0f;  // amperes
    };

    // Keys "PowerSupplyPath", "TypeCPath", "NonPDInputCurrentA",
    // "NonPDInputBoostCurrentA"; the currents are the limits used when the
    // source advertises none.
    struct Config {
        std::string powerSupplyPath = kDefaultPowerSupplyPath;
        std::string typeCPath = kDefaultTypeCPath;
        float nonPdInputCurrentA = 0.5f;
        float nonPdInputBoostCurrentA = 0.5f;
    };

    virtual ~IUsbPd() = default;

    // The status of the last update; with update true the status is refreshed first.
    virtual const Status* GetStatus(bool update) = 0;

    // Reads the port's present values into the status.
    virtual void UpdateConfiguration() = 0;
};

}  // namespace kesto
