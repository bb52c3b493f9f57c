#pragma once

#include <memory>
#include <optional>
#include <string>

#include <sigc++/sigc++.h>

#include "kesto-power/IPowerManager.h"
#include "kesto-power/PowerContext.h"
#include "kesto-power/PowerStateManager.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/Stopwatch.h"

namespace el {
class Logger;
}

namespace kesto {

// The power library's front: turns the application's requests into power
// events, carries out stand-by and power-off for the power states, evaluates
// the USB power input, keeps the battery snapshot and writes the power log.
class PowerManager : public IPowerManager {
public:
    struct Config {
        unsigned processPeriodS = 2;
        unsigned processLogIntervalS = 60;
        bool diagnosticLog = false;
        bool simulateTimer = false;
        unsigned minBatChargeCalibPercent = 15;
        // Resolved by the composition root (see ResolveLogFile).
        std::string batteryLogFile = kDefaultBatteryLogFile;
        std::optional<unsigned> rtcShutdownDelaySeconds;
        // Root below which the power-state and wake-alarm files lie.
        std::string sysfsRoot = "/";
    };
    // Power actions reported to the owner.
    static constexpr unsigned kActionDefaultMode = 0;
    // The row of the switch back to the default power state (after a run).
    static constexpr const char* kDefaultModeRow = "Instrument switched powerstate to default mode";
    static constexpr unsigned kActionPowerOff = 1;
    static constexpr unsigned kActionStandby = 2;
    static constexpr const char* kDefaultBatteryLogFile = "korvan-power.log";
    static constexpr const char* kPowerDataLogger = "power_data";
    static constexpr ErrorCode kErrorInsufficientBatteryCharge = static_cast<ErrorCode>(-11245);

    using PowerActionSlot = sigc::slot<void(unsigned)>;

    explicit PowerManager(Config config);
    ~PowerManager() override;

    void Initialize(std::shared_ptr<PowerContext> context, std::shared_ptr<PowerStateManager> stateManager,
                    PowerActionSlot powerAction = {});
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

    bool SwitchToAtexMode();
    bool SwitchToNonAtexMode();

    // The periodic step: the battery controller's step, then DiagnosticsProcess.
    void Process();
    void DiagnosticsProcess();

    // For the entry actions of the power states.
    void EnterDefaultMode();
    // False when the system could not be shut down.
    bool PowerOff();
    void StandBy();

    // The power log's path: a bare file name goes into logDirectory; a path
    // whose directory anyone may write to is refused for the default there, so
    // nobody else can plant or redirect the log.
    static std::string ResolveLogFile(const std::string& configured, const std::string& logDirectory);

private:
    bool Event(PowerEvent event);
    bool InStates(PowerStateId normal, std::optional<PowerStateId> atex) const;
    const BatteryStatusInternal* Status() const;
    void ReportAction(unsigned action);
    void WritePowerLog(const BatteryStatusInternal& status);
    std::string SysfsPath(const std::string& path) const;

    std::shared_ptr<PowerContext> context_;
    std::shared_ptr<PowerStateManager> stateManager_;
    el::Logger* powerData_ = nullptr;
    Config config_;
    Stopwatch logStopwatch_;
    Duration logInterval_ = std::chrono::seconds(2);
    BatterySnapshot snapshot_;
    PowerActionSlot powerAction_;
    bool simulatedPowerEnable_ = false;
    bool powerAttached_ = false;
};

}  // namespace kesto
