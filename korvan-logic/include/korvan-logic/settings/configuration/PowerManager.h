/*
 * Gives typed access to the power settings held in the in-memory configuration document, with a
 * default for every scalar the inline getters read. A PowerManager view binds its own section
 * first and then builds its child views on members of that section, so one construction lays out
 * the whole tree. The inline getters keep no value of their own: each call reads the document
 * again, and an absent key is filled with the default on the way. A const getter can therefore
 * still change the document. The GetConfig methods return records by value, in or derived from the
 * power library's types, for code that does not work with views.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kesto-linux/IUsbPd.h"
#include "kesto-power/BatteryController.h"
#include "kesto-power/PowerManager.h"
#include "korvan-logic/settings/configuration/GPIOLine.h"

namespace korvan::settings::configuration {

namespace powermanager {

// The inherited constructors take the parent value, the parent's path and the key, so the
// enclosing view decides where in the document these limits lie. Voltages and temperatures are
// separate keys, and a missing one falls back alone without touching its neighbours.
class BatterySelfTestConfig : public Section {
public:
    using Section::Section;
    float GetMinBatteryVoltage() const { return GetFloat("MinBatteryVoltage", 6.0); }
    float GetMaxBatteryVoltage() const { return GetFloat("MaxBatteryVoltage", 8.3); }
    float GetMinBatteryTemperature() const { return GetFloat("MinBatteryTemperature", 10.0); }
    float GetMaxBatteryTemperature() const { return GetFloat("MaxBatteryTemperature", 50.0); }
};

class BatteryChargeEstimator : public Section {
public:
    using Section::Section;
    float GetChargePerSamplingWh() const { return GetFloat("ChargePerSamplingWh", 1.5); }
    float GetMinimalChargeWh() const { return GetFloat("MinimalChargeWh", 10.0); }
    float GetCriticalBatteryHealthThreshold() const { return GetFloat("CriticalBatteryHealthThreshold", 0.6); }
    // A separate key from MaxChargeVoltage in the enclosing BatteryController section. Both
    // default to 8.35, but they are stored apart, so changing one in the configuration leaves the
    // other as it was.
    float GetMaxChargeVoltage() const { return GetFloat("MaxChargeVoltage", 8.35); }
};

class BatteryHealthMonitor : public Section {
public:
    using Section::Section;
    float GetMaximalSoCToMeasureHealth() const { return GetFloat("MaximalSoCToMeasureHealth", 0.5); }
    // A fraction of one, as is the 0.5 above, whereas the charge thresholds of BatteryController
    // are whole percents: 0.899 here corresponds to 89.9 there.
    float GetFullyChargedSoCFraction() const { return GetFloat("FullyChargedSoCFraction", 0.899); }
    bool GetDiagnosticLog() const { return GetBool("DiagnosticLog", false); }
};

// "PowerManager" / "BatteryController" with its three children.
class BatteryController : public Section {
public:
    // Binds nothing: section_ stays null and name_ empty, here and in the three children, until a
    // bound view is assigned over it.
    BatteryController() = default;
    // The Section base is initialised before the members, so section_ and name_ already refer to
    // this section when the children bind below it. With the parent path "PowerManager" and the
    // key "BatteryController", the first child gets the path
    // "PowerManager.BatteryController.BatterySelfTest", which is the name its faults are logged
    // under.
    BatteryController(Json::Value& parent, const std::string& parentName, const std::string& key) :
        Section(parent, parentName, key),
        selfTest_(*section_, name_, "BatterySelfTest"),
        chargeEstimator_(*section_, name_, "BatteryChargeEstimator"),
        healthMonitor_(*section_, name_, "BatteryHealthMonitor")
    {
    }

    float GetMaxBatteryChargeCurrentA() const { return GetFloat("MaxBatteryChargeCurrentA", 1.0); }
    unsigned GetChargePlugInThresholdPercent() const { return GetUnsigned("ChargePlugInThresholdPercent", 95U); }
    unsigned GetRechargeThresholdPercent() const { return GetUnsigned("RechargeThresholdPercent", 85U); }
    float GetBatteryTemperatureChargingMax() const { return GetFloat("BatteryTemperatureChargingMax", 45.0); }
    unsigned GetTimeBeforeEnableBoostCurrent() const { return GetUnsigned("TimeBeforeEnableBoostCurrent", 5U); }
    bool GetFakeFullBatteryLevel() const { return GetBool("FakeFullBatteryLevel", false); }
    float GetLowInputVoltageThreshold() const { return GetFloat("LowInputVoltageThreshold", 4.5); }
    float GetMaxChargeVoltage() const { return GetFloat("MaxChargeVoltage", 8.35); }

    const BatterySelfTestConfig& GetBatterySelfTest() const { return selfTest_; }
    const BatteryChargeEstimator& GetBatteryChargeEstimator() const { return chargeEstimator_; }
    const BatteryHealthMonitor& GetBatteryHealthMonitor() const { return healthMonitor_; }

    kesto::BatteryController::Config GetConfig() const;

private:
    BatterySelfTestConfig selfTest_;
    BatteryChargeEstimator chargeEstimator_;
    BatteryHealthMonitor healthMonitor_;
};

// "PowerManager" / "UsbCon": byte counters of the two USB gadget network links.
class USBConnection : public Section {
public:
    // The two defaults differ only in the interface, usb0 and usb1, and both name the
    // received-bytes counter that the kernel keeps for it.
    static constexpr const char* kDefaultCounter0 =
        "/sys/devices/soc0/soc/2100000.aips-bus/2184000.usb/ci_hdrc.0/gadget/net/usb0/statistics/rx_bytes";
    static constexpr const char* kDefaultCounter1 =
        "/sys/devices/soc0/soc/2100000.aips-bus/2184000.usb/ci_hdrc.0/gadget/net/usb1/statistics/rx_bytes";

    using Section::Section;
    // The default matters only while the key is absent or null. The first such call stores its
    // defaultPath in the document, so a later call with a different defaultPath still returns the
    // first one.
    std::string GetDetectionCounter0(const std::string& defaultPath = kDefaultCounter0) const
    {
        return GetString("DetectionCounter0", defaultPath);
    }
    std::string GetDetectionCounter1(const std::string& defaultPath = kDefaultCounter1) const
    {
        return GetString("DetectionCounter1", defaultPath);
    }
};

// "PowerManager" / "UsbPd".
class USBPD : public Section {
public:
    using Section::Section;
    std::string GetPowerSupplyPath() const
    {
        // The directory "3-0050" is the kernel's name for the device at address 0x50 on I2C bus 3.
        // The default of TypeCPath goes through the same device, so hardware with another bus or
        // address needs both keys set.
        return GetString("PowerSupplyPath",
                         "/sys/devices/soc0/soc/2100000.aips-bus/21f8000.i2c/i2c-3/3-0050/power_supply/"
                         "tcpm-source-psy-3-0050");
    }
    std::string GetTypeCPath() const
    {
        return GetString("TypeCPath", "/sys/devices/soc0/soc/2100000.aips-bus/21f8000.i2c/i2c-3/3-0050/typec");
    }
    float GetNonPDInputCurrentA() const { return GetFloat("NonPDInputCurrentA", 0.5); }
    float GetNonPDInputBoostCurrentA() const { return GetFloat("NonPDInputBoostCurrentA", 0.5); }
    bool GetSimulate() const { return GetBool("Simulate", false); }

    kesto::IUsbPd::Config GetConfig() const;
};

}  // namespace powermanager

// One element of "VoltageMonitorList"; absent keys read as empty, 0 or false.
struct VoltageMonitorConfig {
    std::string name;
    // May be empty, so check the size before indexing the limits.
    std::vector<float> range;
    std::string adcIioPath;
    float factor = 0;
    // An empty optional keeps a key that was not given apart from an explicit false, and likewise
    // below from an explicit 0.
    std::optional<bool> simulate;
    std::optional<int> simulatedAdcValue;
};

// "PowerManager" / "VoltageMonitorList" (an array).
class VoltageMonitorList : public Section {
public:
    using Section::Section;
    // Every element that can be read; an element of wrong types is skipped with a log line.
    std::vector<VoltageMonitorConfig> GetMonitors() const;
};

// The power library's own record, with what the rest of the power hardware is set up from.
struct PowerManagerConfig : kesto::PowerManager::Config {
    // The fields from here on are lost when the record is copied into a plain
    // kesto::PowerManager::Config, since only the base part is copied. Hand them to their users
    // from this type.
    std::string batteryChargerI2c;
    std::uint8_t batteryChargerI2cAddress = 0;
    std::uint8_t batteryChargerI2cAddressAlternative = 0;
    std::string ledPath;
    kesto::BatteryController::Config batteryController;
    kesto::IUsbPd::Config usbPd;
    std::string usb0Counter;
    std::string usb1Counter;
};

// "PowerManager" and its children.
class PowerManager : public Section {
public:
    PowerManager() = default;
    PowerManager(Json::Value& parent, const std::string& parentName, const std::string& key) :
        Section(parent, parentName, key),
        batteryController_(*section_, name_, "BatteryController"),
        usbConnection_(*section_, name_, "UsbCon"),
        usbPd_(*section_, name_, "UsbPd"),
        gpioLedEnable_(*section_, name_, "GpioLedEnable", 3, 10),
        gpio12vEnable_(*section_, name_, "Gpio12vEnable", 3, 9),
        gpioPowerEnable_(*section_, name_, "GpioPowerEnable", 3, 8),
        atexGpio_(*section_, name_, "AtexGpio", 0, 24),
        ledBlinkingGpio_(*section_, name_, "LedBlinkingGpio", 0, 22),
        voltageMonitorList_(*section_, name_, "VoltageMonitorList", true)
    {
    }

    // The default is true on every machine but the instrument hardware: the caller passes it.
    bool GetSimulate(bool defaultValue) const { return GetBool("Simulate", defaultValue); }
    bool GetAtexModeAsDefault() const { return GetBool("AtexModeAsDefault", false); }
    // Read independently of Simulate: with the key absent this gives true even where Simulate is
    // false.
    bool GetSimulateGpioPowerEnable() const { return GetBool("SimulateGpioPowerEnable", true); }
    unsigned GetMinBatChargeCalibPercent() const { return GetUnsigned("MinBatChargeCalibPercent", 15U); }
    std::string GetBatteryChargerI2c() const { return GetString("BatteryChargerI2c", "/dev/i2c-3"); }
    // Low 8 bits of the stored number.
    std::uint8_t GetBatteryChargerI2cAddress() const
    {
        // The range check comes before the narrowing, so the cast loses nothing. A configured 300
        // would wrap to 44 in eight bits; here it is outside 0 to 127, the limits of a 7-bit I2C
        // address, and gives the default 107 (0x6B) with a log line.
        return static_cast<std::uint8_t>(GetUnsignedInRange("BatteryChargerI2cAddress", 107, 0, 0x7F));
    }
    std::uint8_t GetBatteryChargerI2cAddressAlternative() const
    {
        // Falls back to its own default, 106 (0x6A), so two absent keys still give two different
        // addresses. A configured 200 would fit in eight bits but is refused as well, because it
        // exceeds 127.
        return static_cast<std::uint8_t>(GetUnsignedInRange("BatteryChargerI2cAddressAlternative", 106, 0, 0x7F));
    }
    std::string GetLedPath() const { return GetString("LedPath", "/sys/devices/soc0/gpio-leds/leds"); }
    unsigned GetProcessPeriodS() const { return GetUnsigned("ProcessPeriodS", 2U); }
    // In seconds like ProcessPeriodS; with both defaults one log interval spans 30 process
    // periods.
    unsigned GetProcessLogIntervalS() const { return GetUnsigned("ProcessLogIntervalS", 60U); }
    bool GetDiagnosticLog() const { return GetBool("DiagnosticLog", false); }
    bool GetSimulateTimer() const { return GetBool("SimulateTimer", false); }
    std::string GetBatteryLogFile() const { return GetString("BatteryLogFile", "korvan-power.log"); }
    // Root of the power-state and wake-alarm files.
    std::string GetSysfsRoot() const { return GetString("SysfsRoot", "/"); }
    // Absent or null: none (not 0).
    std::optional<unsigned> GetRtcShutdownDelaySeconds() const;
    float GetMinBatteryVoltageForSimpleHead() const { return GetFloat("MinBatteryVoltageForSimpleHead", 6.5); }
    float GetMinBatteryVoltageDrainProtection() const { return GetFloat("MinBatteryVoltageDrainProtection", 5.4); }

    // The reference is to a member and lives no longer than this view. A copy of the child may
    // outlive it, since the copy points directly into the document and needs only that to stay
    // alive.
    const powermanager::BatteryController& GetBatteryController() const { return batteryController_; }
    const powermanager::USBConnection& GetUsbConnection() const { return usbConnection_; }
    const powermanager::USBPD& GetUsbPd() const { return usbPd_; }
    const GPIOLine& GetGpioLedEnable() const { return gpioLedEnable_; }
    const GPIOLine& GetGpio12vEnable() const { return gpio12vEnable_; }
    const GPIOLine& GetGpioPowerEnable() const { return gpioPowerEnable_; }
    const GPIOLine& GetAtexGpio() const { return atexGpio_; }
    const GPIOLine& GetLedBlinkingGpio() const { return ledBlinkingGpio_; }
    const VoltageMonitorList& GetVoltageMonitorList() const { return voltageMonitorList_; }

    PowerManagerConfig GetConfig() const;

private:
    // The members are initialised in the order declared here, whatever the order in the
    // constructor's list. Each holds a pointer into the document, not a copy of its section, so
    // copying a PowerManager yields a second view of the same settings.
    powermanager::BatteryController batteryController_;
    powermanager::USBConnection usbConnection_;
    powermanager::USBPD usbPd_;
    GPIOLine gpioLedEnable_;
    GPIOLine gpio12vEnable_;
    GPIOLine gpioPowerEnable_;
    GPIOLine atexGpio_;
    GPIOLine ledBlinkingGpio_;
    VoltageMonitorList voltageMonitorList_;
};

}  // namespace korvan::settings::configuration
