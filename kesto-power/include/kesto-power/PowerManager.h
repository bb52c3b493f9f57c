#pragma once

#include <memory>
#include <string>

#include "kesto-power/IPowerManager.h"
#include "kesto-power/PowerContext.h"
#include "kesto-power/PowerStateManager.h"

namespace kesto {

// Answers the application's questions from the power context (battery figures
// from the battery controller's status, outside power from the USB-C port and
// the power-enable input) and turns its requests into power events of the state
// manager. The power-state handling is still the reduced one of the state
// manager.
class PowerManager : public IPowerManager {
public:
    struct Config {
        unsigned processPeriodS = 2;
        unsigned processLogIntervalS = 60;
        bool diagnosticLog = false;
        bool simulateTimer = false;
        unsigned minBatChargeCalibPercent = 15;
        std::string batteryLogFile;
    };

    explicit PowerManager(Config config) : config_(std::move(config)) {}

    void Initialize(std::shared_ptr<PowerContext> context, std::shared_ptr<PowerStateManager> stateManager);
    const Config& GetConfig() const { return config_; }

    bool StartSampling() override;
    bool EndSampling() override;
    bool IsSampling() override;
    bool IsPowerOffWithPower() override;
    bool IsStandby() override;
    bool IsStandbyWithPower() override;
    bool StartCalibration() override;
    bool EndCalibration() override;
    bool IsCalibrating() override;
    void UpdatePowerInputConfiguration() override;
    float GetStateOfCharge() override;
    float GetBatteryVoltage() override;
    unsigned GetSamplingsLeft() override;
    bool IsCharging() override;
    bool IsChargingWithPower() override;
    bool IsPowerSourceAttached() override;
    bool IsPowerEnableHigh() override;
    void SimulatePowerEnable() override;
    bool SwitchToOn() override;
    bool SwitchToStandbyWithPower() override;
    bool SwitchToStandby() override;
    bool SwitchToPowerOff() override;
    bool SwitchToPowerOffWithPower() override;
    BatterySnapshot GetBatteryData() override;

    // The periodic step: refreshes the battery status.
    void Process();

private:
    const BatteryStatusInternal* Status() const;
    bool Event(PowerEvent event);
    bool InState(PowerStateManager::State state) const;

    Config config_;
    std::shared_ptr<PowerContext> context_;
    std::shared_ptr<PowerStateManager> stateManager_;
    bool powerAttached_ = false;
    bool simulatedPowerEnable_ = false;
};

}  // namespace kesto
