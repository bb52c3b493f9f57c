#pragma once

#include <functional>
#include <memory>

#include "kesto-hal/IBatteryCharger.h"
#include "kesto-hal/IComm.h"

namespace kesto {

// Driver of the buck-boost charge controller on an I2C link it owns. Register
// values are little-endian 16-bit words; a write sends the first address followed
// by consecutive bytes.
class BatteryChargerBq25713 : public IBatteryCharger {
public:
    using SteadyClock = std::chrono::steady_clock;
    using NowFunction = std::function<SteadyClock::time_point()>;

    // ADC channel enables of the ADC option register.
    enum ADCOption : uint8_t {
        AdcVbat = 0x01,
        AdcVsys = 0x02,
        AdcChargeCurrent = 0x04,
        AdcDischargeCurrent = 0x08,
        AdcInputCurrent = 0x10,
        AdcSystemPower = 0x20,
        AdcVbus = 0x40,
        AdcCmpin = 0x80,
    };

    // now gives the steady time for the caches; tests replace it.
    explicit BatteryChargerBq25713(std::unique_ptr<IComm> link, NowFunction now = &SteadyClock::now);
    ~BatteryChargerBq25713() override;
    BatteryChargerBq25713(const BatteryChargerBq25713&) = delete;
    BatteryChargerBq25713& operator=(const BatteryChargerBq25713&) = delete;

    BatteryChargerAdcValues* GetAdcValues(bool force) override;
    BatteryChargerStatus* GetStatus(bool force) override;
    bool SetLowPowerMode(bool enable) override;
    bool SetChargeCurrent(float amperes, bool log) override;
    bool SetInputCurrent(float amperes) override;
    bool SetLowInputVoltageThreshold(float volts) override;
    bool SetMaxChargeVoltage(float volts) override;
    bool SetOtg(bool enable, float volts, float amperes) override;
    bool SetWatchdog(WatchdogSettings setting) override;
    std::string GetDeviceInfo() override;
    bool IsAvailable() override;
    void SetReadOnly(bool readOnly) override;

private:
    void OpenConnection();
    bool WriteRegs(const uint8_t* bytes, int count);
    bool ReadRegs(uint8_t reg, uint8_t* out, int count);
    bool EnableADC(ADCOption channels);
    bool IsFresh(bool valid, SteadyClock::time_point readTime) const;

    BatteryChargerStatus status_;
    BatteryChargerAdcValues adcValues_;
    unsigned cacheTime_ = 1;  // seconds
    std::unique_ptr<IComm> link_;
    bool blocked_ = false;
    NowFunction now_;
};

}  // namespace kesto
