/*
 * Checks that each configuration getter finds its key, applies its default and copes with wrong
 * input. A table in Keys pairs the JSON path of a key with a getter call and the expected default;
 * the table-driven tests loop over it, while later tests use hand-written documents for lists,
 * ranges and special rules. Most documents are placed straight into a JsonFile by InMemory, and
 * the parameterized test goes through a real file to show that it stays unchanged. Getters write
 * defaults into the document in memory, so the order of construction, log capture and reading
 * matters in these tests.
 */
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/settings/Configurations.h"

namespace {

using korvan::settings::Configurations;
using Reader = std::function<Json::Value(const Configurations&)>;

// One row of the table. The tests use the last part of path as the name to look for in the log,
// and the getter in read must reach the same place in the document as path does.
struct Key {
    std::vector<std::string> path;  // sections, then the key
    Reader read;
    // Its JSON type steers the tests as well: a text default gets an array as its wrong value
    // instead of a text, and a numeric default puts the key into the float range test.
    Json::Value defaultValue;
};

// Gives the table an unsigned JSON number, whichever narrower unsigned type a getter returns.
Json::Value U(unsigned value)
{
    return Json::Value(value);
}
// Takes float results too. A float 0.025 widened to double is not equal to the double 0.025, which
// is why ExpectSameValue compares numbers as floats.
Json::Value F(double value)
{
    return Json::Value(value);
}

// Every key read through the default rule, with its default.
const std::vector<Key>& Keys()
{
    using C = const Configurations&;
    // Built once, on the first call. A new key needs a row whose default equals the one its getter
    // uses, or the file test fails. Some rows convert first: the power-off delay counts
    // nanoseconds, so 2000000000 is divided by 1000000 and compared with 2000.
    // PowerManager.Simulate receives its default from the caller, here true. A few defaults are
    // written as reals although the getter returns a whole number, such as 300.0 for
    // TimerCheckDuration; they match because numbers are compared by value.
    static const std::vector<Key> keys = {
        {{"SealedTimeout"}, [](C c) { return Json::Value(c.GetSealedTimeout()); }, 120},
        {{"DimmTimeInSec"}, [](C c) { return Json::Value(c.GetDimmTimeInSec()); }, 3},
        {{"SamplingConstraints", "MinDelay"}, [](C c) { return Json::Value(c.GetSamplingConstraints().GetMinDelay()); }, 0},
        {{"SamplingConstraints", "MaxDelay"}, [](C c) { return Json::Value(c.GetSamplingConstraints().GetMaxDelay()); }, 300},
        {{"SamplingConstraints", "MinVolume"}, [](C c) { return F(c.GetSamplingConstraints().GetMinVolume()); }, F(50)},
        {{"SamplingConstraints", "MaxVolume"}, [](C c) { return F(c.GetSamplingConstraints().GetMaxVolume()); }, F(1000)},
        {{"SimpleHeadController", "Simulate"}, [](C c) { return Json::Value(c.GetSimpleHeadController().GetSimulate()); }, false},
        {{"SimpleHeadController", "HeadPowerOffDelayMilliseconds"},
         [](C c) { return Json::Value(static_cast<Json::Int64>(c.GetSimpleHeadController().GetHeadPowerOffDelayMilliseconds().count() / 1000000)); }, U(2000)},
        {{"SimpleHeadController", "OperationMode"}, [](C c) { return U(c.GetSimpleHeadController().GetOperationMode()); }, U(0)},
        {{"SimpleHeadController", "FlowCalibration", "AnemometerDevicePath"}, [](C c) { return Json::Value(c.GetSimpleHeadController().GetFlowCalibration().GetAnemometerDevicePath()); }, "/dev/ttyUSB0"},
        {{"SimpleHeadController", "FlowCalibration", "LowFlowToleranceInPercent"}, [](C c) { return F(c.GetSimpleHeadController().GetFlowCalibration().GetLowFlowToleranceInPercent()); }, F(0.025)},
        {{"SimpleHeadController", "FlowCalibration", "HighFlowToleranceInPercent"}, [](C c) { return F(c.GetSimpleHeadController().GetFlowCalibration().GetHighFlowToleranceInPercent()); }, F(0.05)},
        {{"SimpleHeadController", "FlowCalibration", "PellanMinFlow"}, [](C c) { return F(c.GetSimpleHeadController().GetFlowCalibration().GetPellanMinFlow()); }, F(25)},
        {{"SimpleHeadController", "FlowCalibration", "FlowValidityMonths"}, [](C c) { return U(c.GetSimpleHeadController().GetFlowCalibration().GetFlowValidityMonths()); }, U(12)},
        {{"SimpleHeadController", "FlowCalibration", "AdjustmentFlowStabilizationDurationInSeconds"}, [](C c) { return U(c.GetSimpleHeadController().GetFlowCalibration().GetAdjustmentFlowStabilizationDurationInSeconds()); }, U(5)},
        {{"SimpleHeadController", "FlowCalibration", "CalibrationFlowStabilizationDurationInSeconds"}, [](C c) { return U(c.GetSimpleHeadController().GetFlowCalibration().GetCalibrationFlowStabilizationDurationInSeconds()); }, U(20)},
        {{"SimpleHeadController", "FlowCalibration", "FinalWaitingPeriodInSeconds"}, [](C c) { return U(c.GetSimpleHeadController().GetFlowCalibration().GetFinalWaitingPeriodInSeconds()); }, U(3)},
        {{"SimpleHeadController", "FlowCalibration", "FlowMeasurementDurationInSeconds"}, [](C c) { return U(c.GetSimpleHeadController().GetFlowCalibration().GetFlowMeasurementDurationInSeconds()); }, U(60)},
        {{"SimpleHeadController", "FlowCalibration", "FlowMeasurementIntervalInMilliseconds"}, [](C c) { return U(c.GetSimpleHeadController().GetFlowCalibration().GetFlowMeasurementIntervalInMilliseconds()); }, U(500)},
        {{"SimpleHeadController", "FlowCalibration", "FlowMeasurementCount"}, [](C c) { return U(c.GetSimpleHeadController().GetFlowCalibration().GetFlowMeasurementCount()); }, U(20)},
        {{"SimpleHeadController", "FlowCalibration", "EnvironmentMeasurementIntervalInMilliseconds"}, [](C c) { return U(c.GetSimpleHeadController().GetFlowCalibration().GetEnvironmentMeasurementIntervalInMilliseconds()); }, U(500)},
        {{"SimpleHeadController", "FlowCalibration", "EnvironmentMeasurementCount"}, [](C c) { return U(c.GetSimpleHeadController().GetFlowCalibration().GetEnvironmentMeasurementCount()); }, U(10)},
        {{"SimpleHeadController", "FlowCalibration", "AdjustmentControllerMeasurementDelayInSeconds"}, [](C c) { return U(c.GetSimpleHeadController().GetFlowCalibration().GetAdjustmentControllerMeasurementDelayInSeconds()); }, U(25)},
        {{"SimpleHeadController", "FlowCalibration", "AdjustmentControllerMeasurementIntervalInMilliseconds"}, [](C c) { return U(c.GetSimpleHeadController().GetFlowCalibration().GetAdjustmentControllerMeasurementIntervalInMilliseconds()); }, U(500)},
        {{"SimpleHeadController", "FlowCalibration", "AdjustmentTolerance"}, [](C c) { return F(c.GetSimpleHeadController().GetFlowCalibration().GetAdjustmentTolerance()); }, F(0.5)},
        {{"SimpleHeadController", "FlowCalibration", "AdjustmentControllerMeasurementCount"}, [](C c) { return U(c.GetSimpleHeadController().GetFlowCalibration().GetAdjustmentControllerMeasurementCount()); }, U(20)},
        {{"SimpleHeadController", "FlowCalibration", "AdjustmentFlowOffset"}, [](C c) { return F(c.GetSimpleHeadController().GetFlowCalibration().GetAdjustmentFlowOffset(0)); }, F(0)},
        {{"SimpleHeadController", "LeakTest", "DelayInSeconds"}, [](C c) { return U(c.GetSimpleHeadController().GetLeakTest().GetDelayInSeconds()); }, U(10)},
        {{"SimpleHeadController", "LeakTest", "MeasurementIntervalInMilliseconds"}, [](C c) { return U(c.GetSimpleHeadController().GetLeakTest().GetMeasurementIntervalInMilliseconds()); }, U(500)},
        {{"SimpleHeadController", "LeakTest", "BlowerTestSpeedInRpm"}, [](C c) { return U(c.GetSimpleHeadController().GetLeakTest().GetBlowerTestSpeedInRpm()); }, U(8000)},
        {{"SimpleHeadController", "LeakTest", "MeasurementCount"}, [](C c) { return U(c.GetSimpleHeadController().GetLeakTest().GetMeasurementCount()); }, U(20)},
        {{"SimpleHeadController", "LeakTest", "OffsetMeasurementCount"}, [](C c) { return U(c.GetSimpleHeadController().GetLeakTest().GetOffsetMeasurementCount()); }, U(20)},
        {{"SimpleHeadController", "LeakTest", "UpperPressureThresholdInPascal"}, [](C c) { return F(c.GetSimpleHeadController().GetLeakTest().GetUpperPressureThresholdInPascal()); }, F(3.0)},
        {{"SimpleHeadController", "LeakTest", "LowerPressureThresholdInPascal"}, [](C c) { return F(c.GetSimpleHeadController().GetLeakTest().GetLowerPressureThresholdInPascal()); }, F(-0.25)},
        {{"SimpleHeadController", "HeadCommunication", "TransceiverType"}, [](C c) { return Json::Value(c.GetSimpleHeadController().GetHeadCommunication().GetTransceiverType()); }, "UART"},
        {{"SimpleHeadController", "HeadCommunication", "HeadDevicePath"}, [](C c) { return Json::Value(c.GetSimpleHeadController().GetHeadCommunication().GetHeadDevicePath()); }, "/dev/ttyS0"},
        {{"SimpleHeadController", "HeadCommunication", "BaudRate"}, [](C c) { return U(c.GetSimpleHeadController().GetHeadCommunication().GetBaudRate()); }, U(115200)},
        {{"SimpleHeadController", "HeadCommunication", "MaxReadAttempts"}, [](C c) { return U(c.GetSimpleHeadController().GetHeadCommunication().GetMaxReadAttempts()); }, U(1)},
        {{"SimpleHeadController", "HeadCommunication", "GatewayIP"}, [](C c) { return Json::Value(c.GetSimpleHeadController().GetHeadCommunication().GetGatewayIP()); }, "192.168.10.2"},
        {{"SimpleHeadController", "HeadCommunication", "GatewayPort"}, [](C c) { return U(c.GetSimpleHeadController().GetHeadCommunication().GetGatewayPort()); }, U(1234)},
        {{"SimpleHeadController", "HeadCommunication", "ReadTimeoutInMilliseconds"}, [](C c) { return U(c.GetSimpleHeadController().GetHeadCommunication().GetReadTimeoutInMilliseconds()); }, U(150)},
        {{"SimpleHeadController", "HeadCommunication", "MaxSendAttempts"}, [](C c) { return U(c.GetSimpleHeadController().GetHeadCommunication().GetMaxSendAttempts()); }, U(8)},
        {{"SimpleHeadController", "HeadCommunication", "HeadAnswerTimeoutMilliseconds"}, [](C c) { return U(c.GetSimpleHeadController().GetHeadCommunication().GetHeadAnswerTimeoutMilliseconds()); }, U(4000)},
        {{"SimpleHeadController", "HeadCommunication", "HeadAnswerTimeoutForSlowCommandsMilliseconds"}, [](C c) { return U(c.GetSimpleHeadController().GetHeadCommunication().GetHeadAnswerTimeoutForSlowCommandsMilliseconds()); }, U(45000)},
        {{"SimpleHeadController", "HeadCommunication", "MeasurementPollDurationInSeconds"}, [](C c) { return U(c.GetSimpleHeadController().GetHeadCommunication().GetMeasurementPollDurationInSeconds()); }, U(2)},
        {{"SimpleHeadController", "HeadCommunication", "GpioPowerEnable", "Chip"}, [](C c) { return U(c.GetSimpleHeadController().GetHeadCommunication().GetGpioPowerEnable().GetChip()); }, U(0)},
        {{"SimpleHeadController", "HeadCommunication", "GpioPowerEnable", "Line"}, [](C c) { return U(c.GetSimpleHeadController().GetHeadCommunication().GetGpioPowerEnable().GetLine()); }, U(27)},
        {{"SimpleHeadController", "HeadCommunication", "GpioBootloaderEnable", "Chip"}, [](C c) { return U(c.GetSimpleHeadController().GetHeadCommunication().GetGpioBootloaderEnable().GetChip()); }, U(4)},
        {{"SimpleHeadController", "HeadCommunication", "GpioBootloaderEnable", "Line"}, [](C c) { return U(c.GetSimpleHeadController().GetHeadCommunication().GetGpioBootloaderEnable().GetLine()); }, U(0)},
        {{"SimpleHeadController", "HeadCommunication", "GpioMcuReady", "Chip"}, [](C c) { return U(c.GetSimpleHeadController().GetHeadCommunication().GetGpioMcuReady().GetChip()); }, U(4)},
        {{"SimpleHeadController", "HeadCommunication", "GpioMcuReady", "Line"}, [](C c) { return U(c.GetSimpleHeadController().GetHeadCommunication().GetGpioMcuReady().GetLine()); }, U(1)},
        {{"DisplayController", "SwitchingOffAllowed"}, [](C c) { return Json::Value(c.GetDisplayController().GetSwitchingOffAllowed()); }, true},
        {{"DisplayController", "BrightnessDevicePath"}, [](C c) { return Json::Value(c.GetDisplayController().GetBrightnessDevicePath()); }, "/sys/devices/platform/backlight/backlight/backlight/brightness"},
        {{"DisplayController", "MaxBrightnessDevicePath"}, [](C c) { return Json::Value(c.GetDisplayController().GetMaxBrightnessDevicePath()); }, "/sys/devices/platform/backlight/backlight/backlight/max_brightness"},
        {{"DeviceManager", "MountPointFile"}, [](C c) { return Json::Value(c.GetDeviceManager().GetMountPointFile()); }, "/run/korvan-app/mpoint"},
        {{"TimeCalibration", "DurationInSeconds"}, [](C c) { return U(c.GetTimeCalibration().GetDurationInSeconds()); }, U(100)},
        {{"TimeCalibration", "ToleranceInPercent"}, [](C c) { return F(c.GetTimeCalibration().GetToleranceInPercent()); }, F(0.25)},
        {{"TimeCalibration", "RetryCount"}, [](C c) { return U(c.GetTimeCalibration().GetRetryCount()); }, U(5)},
        {{"TimeCalibration", "RetryDelayInMs"}, [](C c) { return Json::Value(c.GetTimeCalibration().GetRetryDelayInMs()); }, 100},
        {{"TimeCalibration", "TimeValidityMonths"}, [](C c) { return U(c.GetTimeCalibration().GetTimeValidityMonths()); }, U(24)},
        {{"TimeCalibration", "DefaultNtpServer"}, [](C c) { return Json::Value(c.GetTimeCalibration().GetDefaultNtpServer()); }, "pool.ntp.org"},
        {{"PowerManager", "Simulate"}, [](C c) { return Json::Value(c.GetPowerManager().GetSimulate(true)); }, true},
        {{"PowerManager", "AtexModeAsDefault"}, [](C c) { return Json::Value(c.GetPowerManager().GetAtexModeAsDefault()); }, false},
        {{"PowerManager", "SimulateGpioPowerEnable"}, [](C c) { return Json::Value(c.GetPowerManager().GetSimulateGpioPowerEnable()); }, true},
        {{"PowerManager", "MinBatChargeCalibPercent"}, [](C c) { return U(c.GetPowerManager().GetMinBatChargeCalibPercent()); }, U(15)},
        {{"PowerManager", "BatteryChargerI2c"}, [](C c) { return Json::Value(c.GetPowerManager().GetBatteryChargerI2c()); }, "/dev/i2c-3"},
        {{"PowerManager", "BatteryChargerI2cAddress"}, [](C c) { return U(c.GetPowerManager().GetBatteryChargerI2cAddress()); }, U(107)},
        {{"PowerManager", "BatteryChargerI2cAddressAlternative"}, [](C c) { return U(c.GetPowerManager().GetBatteryChargerI2cAddressAlternative()); }, U(106)},
        {{"PowerManager", "LedPath"}, [](C c) { return Json::Value(c.GetPowerManager().GetLedPath()); }, "/sys/devices/soc0/gpio-leds/leds"},
        {{"PowerManager", "ProcessPeriodS"}, [](C c) { return U(c.GetPowerManager().GetProcessPeriodS()); }, U(2)},
        {{"PowerManager", "ProcessLogIntervalS"}, [](C c) { return U(c.GetPowerManager().GetProcessLogIntervalS()); }, U(60)},
        {{"PowerManager", "DiagnosticLog"}, [](C c) { return Json::Value(c.GetPowerManager().GetDiagnosticLog()); }, false},
        {{"PowerManager", "SimulateTimer"}, [](C c) { return Json::Value(c.GetPowerManager().GetSimulateTimer()); }, false},
        {{"PowerManager", "BatteryLogFile"}, [](C c) { return Json::Value(c.GetPowerManager().GetBatteryLogFile()); }, "korvan-power.log"},
        {{"PowerManager", "MinBatteryVoltageForSimpleHead"}, [](C c) { return F(c.GetPowerManager().GetMinBatteryVoltageForSimpleHead()); }, F(6.5)},
        {{"PowerManager", "MinBatteryVoltageDrainProtection"}, [](C c) { return F(c.GetPowerManager().GetMinBatteryVoltageDrainProtection()); }, F(5.4)},
        {{"PowerManager", "BatteryController", "MaxBatteryChargeCurrentA"}, [](C c) { return F(c.GetPowerManager().GetBatteryController().GetMaxBatteryChargeCurrentA()); }, F(1.0)},
        {{"PowerManager", "BatteryController", "ChargePlugInThresholdPercent"}, [](C c) { return U(c.GetPowerManager().GetBatteryController().GetChargePlugInThresholdPercent()); }, U(95)},
        {{"PowerManager", "BatteryController", "RechargeThresholdPercent"}, [](C c) { return U(c.GetPowerManager().GetBatteryController().GetRechargeThresholdPercent()); }, U(85)},
        {{"PowerManager", "BatteryController", "BatteryTemperatureChargingMax"}, [](C c) { return F(c.GetPowerManager().GetBatteryController().GetBatteryTemperatureChargingMax()); }, F(45)},
        {{"PowerManager", "BatteryController", "TimeBeforeEnableBoostCurrent"}, [](C c) { return U(c.GetPowerManager().GetBatteryController().GetTimeBeforeEnableBoostCurrent()); }, U(5)},
        {{"PowerManager", "BatteryController", "FakeFullBatteryLevel"}, [](C c) { return Json::Value(c.GetPowerManager().GetBatteryController().GetFakeFullBatteryLevel()); }, false},
        {{"PowerManager", "BatteryController", "LowInputVoltageThreshold"}, [](C c) { return F(c.GetPowerManager().GetBatteryController().GetLowInputVoltageThreshold()); }, F(4.5)},
        {{"PowerManager", "BatteryController", "MaxChargeVoltage"}, [](C c) { return F(c.GetPowerManager().GetBatteryController().GetMaxChargeVoltage()); }, F(8.35)},
        {{"PowerManager", "BatteryController", "BatterySelfTest", "MinBatteryVoltage"}, [](C c) { return F(c.GetPowerManager().GetBatteryController().GetBatterySelfTest().GetMinBatteryVoltage()); }, F(6.0)},
        {{"PowerManager", "BatteryController", "BatterySelfTest", "MaxBatteryVoltage"}, [](C c) { return F(c.GetPowerManager().GetBatteryController().GetBatterySelfTest().GetMaxBatteryVoltage()); }, F(8.3)},
        {{"PowerManager", "BatteryController", "BatterySelfTest", "MinBatteryTemperature"}, [](C c) { return F(c.GetPowerManager().GetBatteryController().GetBatterySelfTest().GetMinBatteryTemperature()); }, F(10)},
        {{"PowerManager", "BatteryController", "BatterySelfTest", "MaxBatteryTemperature"}, [](C c) { return F(c.GetPowerManager().GetBatteryController().GetBatterySelfTest().GetMaxBatteryTemperature()); }, F(50)},
        {{"PowerManager", "BatteryController", "BatteryChargeEstimator", "ChargePerSamplingWh"}, [](C c) { return F(c.GetPowerManager().GetBatteryController().GetBatteryChargeEstimator().GetChargePerSamplingWh()); }, F(1.5)},
        {{"PowerManager", "BatteryController", "BatteryChargeEstimator", "MinimalChargeWh"}, [](C c) { return F(c.GetPowerManager().GetBatteryController().GetBatteryChargeEstimator().GetMinimalChargeWh()); }, F(10)},
        {{"PowerManager", "BatteryController", "BatteryChargeEstimator", "CriticalBatteryHealthThreshold"}, [](C c) { return F(c.GetPowerManager().GetBatteryController().GetBatteryChargeEstimator().GetCriticalBatteryHealthThreshold()); }, F(0.6)},
        {{"PowerManager", "BatteryController", "BatteryChargeEstimator", "MaxChargeVoltage"}, [](C c) { return F(c.GetPowerManager().GetBatteryController().GetBatteryChargeEstimator().GetMaxChargeVoltage()); }, F(8.35)},
        {{"PowerManager", "BatteryController", "BatteryHealthMonitor", "MaximalSoCToMeasureHealth"}, [](C c) { return F(c.GetPowerManager().GetBatteryController().GetBatteryHealthMonitor().GetMaximalSoCToMeasureHealth()); }, F(0.5)},
        {{"PowerManager", "BatteryController", "BatteryHealthMonitor", "FullyChargedSoCFraction"}, [](C c) { return F(c.GetPowerManager().GetBatteryController().GetBatteryHealthMonitor().GetFullyChargedSoCFraction()); }, F(0.899)},
        {{"PowerManager", "BatteryController", "BatteryHealthMonitor", "DiagnosticLog"}, [](C c) { return Json::Value(c.GetPowerManager().GetBatteryController().GetBatteryHealthMonitor().GetDiagnosticLog()); }, false},
        {{"PowerManager", "UsbCon", "DetectionCounter0"}, [](C c) { return Json::Value(c.GetPowerManager().GetUsbConnection().GetDetectionCounter0()); }, "/sys/devices/soc0/soc/2100000.aips-bus/2184000.usb/ci_hdrc.0/gadget/net/usb0/statistics/rx_bytes"},
        {{"PowerManager", "UsbCon", "DetectionCounter1"}, [](C c) { return Json::Value(c.GetPowerManager().GetUsbConnection().GetDetectionCounter1()); }, "/sys/devices/soc0/soc/2100000.aips-bus/2184000.usb/ci_hdrc.0/gadget/net/usb1/statistics/rx_bytes"},
        {{"PowerManager", "UsbPd", "PowerSupplyPath"}, [](C c) { return Json::Value(c.GetPowerManager().GetUsbPd().GetPowerSupplyPath()); }, "/sys/devices/soc0/soc/2100000.aips-bus/21f8000.i2c/i2c-3/3-0050/power_supply/tcpm-source-psy-3-0050"},
        {{"PowerManager", "UsbPd", "TypeCPath"}, [](C c) { return Json::Value(c.GetPowerManager().GetUsbPd().GetTypeCPath()); }, "/sys/devices/soc0/soc/2100000.aips-bus/21f8000.i2c/i2c-3/3-0050/typec"},
        {{"PowerManager", "UsbPd", "NonPDInputCurrentA"}, [](C c) { return F(c.GetPowerManager().GetUsbPd().GetNonPDInputCurrentA()); }, F(0.5)},
        {{"PowerManager", "UsbPd", "NonPDInputBoostCurrentA"}, [](C c) { return F(c.GetPowerManager().GetUsbPd().GetNonPDInputBoostCurrentA()); }, F(0.5)},
        {{"PowerManager", "UsbPd", "Simulate"}, [](C c) { return Json::Value(c.GetPowerManager().GetUsbPd().GetSimulate()); }, false},
        {{"PowerManager", "GpioLedEnable", "Chip"}, [](C c) { return U(c.GetPowerManager().GetGpioLedEnable().GetChip()); }, U(3)},
        {{"PowerManager", "GpioLedEnable", "Line"}, [](C c) { return U(c.GetPowerManager().GetGpioLedEnable().GetLine()); }, U(10)},
        {{"PowerManager", "Gpio12vEnable", "Chip"}, [](C c) { return U(c.GetPowerManager().GetGpio12vEnable().GetChip()); }, U(3)},
        {{"PowerManager", "Gpio12vEnable", "Line"}, [](C c) { return U(c.GetPowerManager().GetGpio12vEnable().GetLine()); }, U(9)},
        {{"PowerManager", "GpioPowerEnable", "Chip"}, [](C c) { return U(c.GetPowerManager().GetGpioPowerEnable().GetChip()); }, U(3)},
        {{"PowerManager", "GpioPowerEnable", "Line"}, [](C c) { return U(c.GetPowerManager().GetGpioPowerEnable().GetLine()); }, U(8)},
        {{"PowerManager", "AtexGpio", "Chip"}, [](C c) { return U(c.GetPowerManager().GetAtexGpio().GetChip()); }, U(0)},
        {{"PowerManager", "AtexGpio", "Line"}, [](C c) { return U(c.GetPowerManager().GetAtexGpio().GetLine()); }, U(24)},
        {{"PowerManager", "LedBlinkingGpio", "Chip"}, [](C c) { return U(c.GetPowerManager().GetLedBlinkingGpio().GetChip()); }, U(0)},
        {{"PowerManager", "LedBlinkingGpio", "Line"}, [](C c) { return U(c.GetPowerManager().GetLedBlinkingGpio().GetLine()); }, U(22)},
        {{"FlashMonitor", "WarningThreshold"}, [](C c) { return Json::Value(static_cast<Json::UInt64>(c.GetFlashMonitor().GetWarningThreshold())); }, 1048576},
        {{"FlashMonitor", "LockThreshold"}, [](C c) { return Json::Value(static_cast<Json::UInt64>(c.GetFlashMonitor().GetLockThreshold())); }, 524288},
        {{"FlashMonitor", "ATEntriesWarningThreshold"}, [](C c) { return U(c.GetFlashMonitor().GetATEntriesWarningThreshold()); }, U(75000)},
        {{"FlashMonitor", "ATEntriesLockThreshold"}, [](C c) { return U(c.GetFlashMonitor().GetATEntriesLockThreshold()); }, U(100000)},
        {{"UserManager", "AllowServiceEngineerTokenCreationForUserAdmin"}, [](C c) { return Json::Value(c.GetUserManager().GetAllowServiceEngineerTokenCreationForUserAdmin()); }, false},
        {{"UserManager", "UserAdminIgnoresDeviceFlags"}, [](C c) { return Json::Value(c.GetUserManager().GetUserAdminIgnoresDeviceFlags()); }, true},
        {{"UserManager", "DisableApiEndpointPermissionCheck"}, [](C c) { return Json::Value(c.GetUserManager().GetDisableApiEndpointPermissionCheck()); }, false},
        {{"UserManager", "MaxFailedLoginAttempts"}, [](C c) { return U(c.GetUserManager().GetMaxFailedLoginAttempts()); }, U(3)},
        {{"UserManager", "PinExpirationWarningDays"}, [](C c) { return U(c.GetUserManager().GetPinExpirationWarningDays()); }, 0},
        {{"UserManager", "ServicePrivateKey"}, [](C c) { return Json::Value(c.GetUserManager().GetServicePrivateKey()); }, ""},
        {{"UserManager", "EasyPasswordValidationRegexPattern"}, [](C c) { return Json::Value(c.GetUserManager().GetEasyPasswordValidationRegexPattern()); }, ".*"},
        {{"UserManager", "MediumPasswordValidationRegexPattern"}, [](C c) { return Json::Value(c.GetUserManager().GetMediumPasswordValidationRegexPattern()); }, ".*"},
        {{"UserManager", "SecurePasswordValidationRegexPattern"}, [](C c) { return Json::Value(c.GetUserManager().GetSecurePasswordValidationRegexPattern()); }, ".*"},
        {{"UserManager", "ServiceEngineerCompanyTag"}, [](C c) { return Json::Value(c.GetUserManager().GetServiceEngineerCompanyTag()); }, "KESTO"},
        {{"WebServer", "RestApiPort"}, [](C c) { return U(c.GetWebServer().GetRestApiPort()); }, 9000},
        {{"Mesh", "DiscoveryPort"}, [](C c) { return U(c.GetMesh().GetDiscoveryPort()); }, 1025},
        {{"Mesh", "DiscoverySendInterval"}, [](C c) { return Json::Value(c.GetMesh().GetDiscoverySendInterval()); }, 30},
        {{"Mesh", "DiscoveryReceiveTimeout"}, [](C c) { return Json::Value(c.GetMesh().GetDiscoveryReceiveTimeout()); }, 1},
        {{"ManualTimerCheck", "TimerCheckDuration"}, [](C c) { return U(c.GetManualTimerCheck().GetTimerCheckDuration()); }, F(300)},
        {{"ManualTimerCheck", "StartCountdown"}, [](C c) { return U(c.GetManualTimerCheck().GetStartCountdown()); }, F(10)},
        {{"CleaningMode", "TimerDuration"}, [](C c) { return U(c.GetCleaningMode().GetTimerDuration()); }, F(6)},
        {{"FlushMode", "NoOfCycles"}, [](C c) { return U(c.GetFlushMode().GetNoOfCycles()); }, F(240)},
        {{"FlushMode", "BlowingTimeDuration"}, [](C c) { return U(c.GetFlushMode().GetBlowingTimeDuration()); }, F(10)},
        {{"FlushMode", "BlowingRPM"}, [](C c) { return U(c.GetFlushMode().GetBlowingRPM()); }, F(5000)},
        {{"FlushMode", "RestingTimeDuration"}, [](C c) { return U(c.GetFlushMode().GetRestingTimeDuration()); }, F(50)},
        {{"LocalUI", "PasswordChangedInfoDurationMs"}, [](C c) { return U(c.GetLocalUI().GetPasswordChangedInfoDurationMs()); }, U(1500)},
        {{"LocalUI", "PasswordExpiredInfoDurationMs"}, [](C c) { return U(c.GetLocalUI().GetPasswordExpiredInfoDurationMs()); }, U(1500)},
        {{"LocalUI", "OffScreenInfoDurationMs"}, [](C c) { return U(c.GetLocalUI().GetOffScreenInfoDurationMs()); }, U(1500)},
        {{"Buzzer", "Console"}, [](C c) { return Json::Value(c.GetBuzzer().GetConsole()); }, "/dev/tty"},
        {{"Wifi", "Threshold"}, [](C c) { return F(c.GetWifi().GetThreshold()); }, F(-60)},
    };
    // The table lives until the program ends, so callers may keep references to its rows.
    return keys;
}

// Joins the path with dots, as in SimpleHeadController.LeakTest.DelayInSeconds, so that a failure
// inside the loops shows which row it came from.
std::string Name(const Key& key)
{
    std::string name;
    for (const std::string& part : key.path) {
        // The dot goes in front of each part but the first, so the name neither starts nor ends
        // with one.
        name += (name.empty() ? "" : ".") + part;
    }
    return name;
}

// Numbers compare by value (a default stored as 300.0 reads as 300), reals as floats.
void ExpectSameValue(const Json::Value& expected, const Json::Value& actual, const std::string& where)
{
    // JSON equality also compares the number type, so an unsigned 5 and a signed 5 would count as
    // different. As floats they match. Whole numbers are exact up to 2^24 this way, and the
    // largest default in the table, 1048576, is 2^20.
    if (expected.isNumeric() && actual.isNumeric()) {
        EXPECT_FLOAT_EQ(expected.asFloat(), actual.asFloat()) << where;
    } else {
        // Texts, true/false and the rest must match in type and content.
        EXPECT_EQ(expected, actual) << where;
    }
}

// Walks down the path without changing the document, whereas indexing a changeable value would
// create the missing members. A null pointer means the path does not exist; a member that exists
// and holds null gives a valid pointer to that null. The tests need this difference.
const Json::Value* Find(const Json::Value& document, const std::vector<std::string>& path)
{
    const Json::Value* value = &document;
    for (const std::string& key : path) {
        // The object check has to come first, because asking a text or a number for a member is an
        // error in the JSON library.
        if (!value->isObject() || !value->isMember(key)) {
            return nullptr;
        }
        // The pointer leads into the document itself, so it is good only until that part of the
        // document is changed.
        value = &(*value)[key];
    }
    return value;
}

// Puts a copy of the document into a JsonFile, so a test can go on using its own value and needs
// no folder on disk.
std::shared_ptr<kesto::JsonFile> InMemory(const Json::Value& document)
{
    auto file = std::make_shared<kesto::JsonFile>(nullptr);
    file->GetJson() = document;
    return file;
}

// The parameter is the complete text of the configuration file.
class ConfigurationsFileTest : public ::testing::TestWithParam<std::string> {};

// Runs the whole path from a file on disk through locator and repository to the getters. Each key
// is read twice and then looked up in memory, and at the end the file must hold the same bytes as
// before.
TEST_P(ConfigurationsFileTest, EmptyFileGivesEverySectionItsDefaultsAndKeepsThemInMemoryOnly)
{
    kesto::testing::TempDir dir;
    std::filesystem::create_directories(dir.Path() / "config");
    // Written before the repository exists, so the first access already finds this text.
    dir.WriteFile("config/korvan-app-config.json", GetParam());
    auto locator = std::make_shared<korvan::FileLocator>(
        korvan::FileLocator::Paths{dir / "config", dir.Path().string(), ""});
    korvan::FileRepository repository(locator, nullptr, nullptr);
    Configurations configurations(repository.GetJsonFile("korvan-app-config.json", false));

    for (const Key& key : Keys()) {
        ExpectSameValue(key.defaultValue, key.read(configurations), Name(key));
        // The first read of a key takes the default from the code, later ones take it from the
        // document. Both ways must lead to the same value.
        ExpectSameValue(key.read(configurations), key.read(configurations), Name(key) + " read again");
        // Looked up only after the reads, since it is the reading that stores the default.
        const Json::Value* stored = Find(configurations.GetJson(), key.path);
        // Stops here when the member is missing, because the next line follows the pointer.
        ASSERT_NE(nullptr, stored) << Name(key);
        ExpectSameValue(key.defaultValue, *stored, Name(key) + " in memory");
    }
    // Lists and optional values have no row in the table. Without an entry in the file they are
    // empty, not filled with some default.
    EXPECT_TRUE(configurations.GetCalibrationPoints().GetCalibrationPoints().empty());
    EXPECT_FALSE(configurations.GetPowerManager().GetConfig().rtcShutdownDelaySeconds.has_value());
    EXPECT_TRUE(configurations.GetPowerManager().GetVoltageMonitorList().GetMonitors().empty());
    EXPECT_FALSE(configurations.GetUserManager().GetServiceKey().has_value());
    // A reference to the live document, so what the later getter calls do to it is visible here.
    const Json::Value& document = configurations.GetJson();
    // After the calls above these members exist but still hold null: looking them up created them,
    // and no default was stored. A stored default would make the optional delay look as if it had
    // been set.
    for (const auto& path : std::vector<std::vector<std::string>>{{"CalibrationPoints"},
                                                                  {"PowerManager", "VoltageMonitorList"},
                                                                  {"PowerManager", "RtcShutdownDelaySeconds"}}) {
        const Json::Value* member = Find(document, path);
        ASSERT_NE(nullptr, member) << path.back();
        EXPECT_TRUE(member->isNull()) << path.back();
    }
    for (const char* sequence :
         {"SamplingFailure", "SamplingSuccess", "SamplingWarning", "ManualTimerCheckStart", "ManualTimerCheckEnd"}) {
        // The result is not used; the call is made for its effect on the document. A buzzer
        // sequence may fall back to a default sound, but that sound must not be stored.
        configurations.GetBuzzer().GetSequence(sequence, 1);
        EXPECT_TRUE(document["Buzzer"][sequence].isNull()) << sequence;
    }
    // The document in memory is now full of defaults, and still Write has to answer false.
    EXPECT_FALSE(repository.GetJsonFile("korvan-app-config.json", false)->Write()) << "never written back";
    // Compared byte by byte, so even a file rewritten with the same meaning but other white space
    // would fail.
    EXPECT_EQ(GetParam(), dir.ReadFile("config/korvan-app-config.json"));
}

// No text at all, an empty object, and an empty object with line breaks. The last would show a
// rewrite that only tidies the layout.
INSTANTIATE_TEST_SUITE_P(EmptyOrMissing, ConfigurationsFileTest, ::testing::Values("", "{}", "{\n}\n"));

// Each row is tried with two wrong values, and each try gets a fresh document, because the first
// read replaces the wrong value by the default.
TEST(ConfigurationsTest, EachWronglyTypedKeyFallsBackToItsDefaultWithOneLogLine)
{
    for (const Key& key : Keys()) {
        // A text key cannot be given a text as its wrong value, and a number would be turned into
        // a text without an error. An array cannot be converted, so it forces the fallback.
        const bool text = key.defaultValue.isString();
        for (const Json::Value& wrong : {Json::Value(Json::objectValue), text ? Json::Value(Json::arrayValue)
                                                                              : Json::Value("seven")}) {
            Json::Value document;
            // The pointer moves one level down per part, and each lookup creates the level it
            // needs. For Mesh and DiscoveryPort the result is {"Mesh": {"DiscoveryPort":
            // "seven"}}.
            Json::Value* member = &document;
            for (const std::string& part : key.path) {
                member = &(*member)[part];
            }
            *member = wrong;
            Configurations configurations(InMemory(document));
            // Started after the construction, so the counts below cover the reads alone.
            kesto::testing::LogCapture log;
            ExpectSameValue(key.defaultValue, key.read(configurations), Name(key));
            // Has to find the default that the first read stored. If the wrong value were still
            // there, a second message would raise the count to 2.
            ExpectSameValue(key.defaultValue, key.read(configurations), Name(key) + " read again");
            EXPECT_EQ(1, log.Count("has the wrong type")) << Name(key);
            // The message must name the key, and no other message may mention it.
            EXPECT_EQ(1, log.Count(key.path.back())) << Name(key);
        }
    }
}

// A number beyond the float range would read as infinity.
TEST(ConfigurationsTest, FloatKeysBeyondTheFloatRangeFallBackToTheirDefault)
{
    // Counts the rows that were really tested.
    int floatKeys = 0;
    for (const Key& key : Keys()) {
        // isDouble is true for whole numbers too, so this skips only texts and true/false. The
        // integer keys stay in, and the values below are beyond their range as well.
        if (!key.defaultValue.isDouble()) {
            continue;
        }
        ++floatKeys;
        // The largest float is about 3.4e38, so both values fit a double but not a float. The
        // negative one checks the lower end.
        for (const double wrong : {1e39, -1e39}) {
            Json::Value document;
            Json::Value* member = &document;
            for (const std::string& part : key.path) {
                member = &(*member)[part];
            }
            *member = wrong;
            Configurations configurations(InMemory(document));
            kesto::testing::LogCapture log;
            ExpectSameValue(key.defaultValue, key.read(configurations), Name(key));
            // A number of the right kind but out of range is reported with the same words as a
            // wrong type.
            EXPECT_EQ(1, log.Count("has the wrong type")) << Name(key);
        }
    }
    // Without this the test would also pass if the condition above skipped the whole table.
    EXPECT_GT(floatKeys, 0);
}

// One document holds many special cases at once; the expectations below go through them roughly in
// the order of the text.
TEST(ConfigurationsTest, ValuesFromTheFileAreReadWithTheirRules)
{
    // The function is called on the spot, which keeps the stream and the error text out of the
    // test.
    Configurations configurations(InMemory([] {
        Json::Value document;
        // Several entries are there to mislead: LeakTest stands at the root instead of under the
        // head controller, and SealedTimeout appears once at each level with different values.
        std::istringstream in(R"({
            "SealedTimeout": 30, "DimmTimeInSec": 5,
            "LeakTest": {"DelayInSeconds": 99},
            "SimpleHeadController": {"HeadPowerOffDelayMilliseconds": 1500, "SealedTimeout": 1,
                "FlowCalibration": {"AdjustmentFlowOffset": 150.5},
                "HeadCommunication": {"BaudRate": 57600, "TransceiverType": "gateway"}},
            "PowerManager": {"BatteryChargerI2cAddress": 363, "RtcShutdownDelaySeconds": 0,
                "VoltageMonitorList": [{"Name": "Vbat", "Range": [5.0, 8.4], "AdcIioPath": "/x", "Factor": 2.5,
                    "Simulate": true, "SimulatedAdcValue": 1000}, {"Name": {}}]},
            "ManualTimerCheck": {"TimerCheckDuration": 12.9},
            "Buzzer": {"SamplingFailure": [{"Hz": 880, "ms": 100}, {"Hz": 0, "ms": 50}], "SamplingSuccess": [],
                "SamplingWarning": "loud"},
            "CalibrationPoints": [
                {"AdjustmentSlot": 1, "LidType": "A", "FlowRate": 100.0, "OperationMode": 258, "Enabled": true},
                {"AdjustmentSlot": 2, "LidType": "B", "FlowRate": 50.0, "OperationMode": 1},
                {"AdjustmentSlot": 3, "LidType": "C", "FlowRate": 25.0, "OperationMode": 1, "Enabled": false}]
        })");
        std::string errors;
        Json::parseFromStream(Json::CharReaderBuilder(), in, &document, &errors);
        return document;
    }()));
    // Started before the first getter, so the warnings that reading causes are caught.
    kesto::testing::LogCapture log;
    // The root value 30 counts; the 1 inside SimpleHeadController belongs to no key read here.
    EXPECT_EQ(30, configurations.GetSealedTimeout());
    EXPECT_EQ(5, configurations.GetDimmTimeInSec());
    const auto& head = configurations.GetSimpleHeadController();
    EXPECT_EQ(10U, head.GetLeakTest().GetDelayInSeconds()) << "a root-level LeakTest is not the head's";
    // 1500 milliseconds are 1500 * 1000000 = 1500000000 nanoseconds, the unit in which Duration
    // counts.
    EXPECT_EQ(kesto::Duration(1500000000), head.GetHeadPowerOffDelayMilliseconds());
    // The offset is returned as given, and the warning is the only effect of being outside the
    // range.
    EXPECT_FLOAT_EQ(150.5F, head.GetFlowCalibration().GetAdjustmentFlowOffset(0));
    EXPECT_TRUE(log.Contains("AdjustmentFlowOffset outside range"));
    // The file says 57600, yet the expected rate is the default 115200: this value is not taken
    // over.
    EXPECT_EQ(115200U, head.GetHeadCommunication().GetBaudRate());
    // The file has gateway in small letters, which must not be taken for the exact name the code
    // compares with.
    EXPECT_FALSE(head.GetHeadCommunication().UsesGateway()) << "the comparison is exact";
    // 363 is 256 + 107, so cutting it to one byte gives the same 107 as the default. The test with
    // 4660 at the end tells the two apart.
    EXPECT_EQ(107, configurations.GetPowerManager().GetBatteryChargerI2cAddress());
    // A delay of 0 in the file is a set value and differs from no value at all, which would give
    // an empty optional.
    EXPECT_EQ(std::optional<unsigned>(0), configurations.GetPowerManager().GetRtcShutdownDelaySeconds());
    // 12.9 loses its fraction and is not rounded to 13.
    EXPECT_EQ(12U, configurations.GetManualTimerCheck().GetTimerCheckDuration());

    const auto monitors = configurations.GetPowerManager().GetVoltageMonitorList().GetMonitors();
    // The file lists two monitors, but the second has an object as its name and is left out.
    // Stopping here protects the access to element 0 below.
    ASSERT_EQ(1U, monitors.size());
    EXPECT_EQ("Vbat", monitors[0].name);
    EXPECT_EQ((std::vector<float>{5.0F, 8.4F}), monitors[0].range);
    EXPECT_EQ(std::optional<int>(1000), monitors[0].simulatedAdcValue);

    const auto failure = configurations.GetBuzzer().GetSamplingFailure();
    // Counted by walking the sequence; both tones from the file must be there before the first two
    // are looked at.
    ASSERT_EQ(2, std::distance(failure.begin(), failure.end()));
    EXPECT_EQ(880U, failure.front().frequency);
    EXPECT_EQ(100, failure.front().duration);
    // The second tone has 0 Hz and therefore is a pause: the buzzer stays off for its 50 ms.
    EXPECT_FALSE(std::next(failure.begin())->on);
    // An empty list in the file is a choice for silence and is not replaced by a default sound.
    EXPECT_TRUE(configurations.GetBuzzer().GetSamplingSuccess().empty());
    // "loud" is no list of tones, so the default sound is used, here 1000 ms at 440 Hz.
    const auto warning = configurations.GetBuzzer().GetSamplingWarning();
    ASSERT_FALSE(warning.empty());
    EXPECT_EQ(1000, warning.front().duration);
    EXPECT_EQ(440U, warning.front().frequency);
    // This sequence is absent from the file, so the duration comes from its default.
    EXPECT_EQ(200, configurations.GetBuzzer().GetManualTimerCheckEnd().front().duration);

    const auto points = configurations.GetCalibrationPoints().GetCalibrationPoints();
    // Of three points only the first remains: the second has no Enabled entry and the third has it
    // set to false, so a point must be enabled explicitly.
    ASSERT_EQ(1U, points.size());
    EXPECT_EQ("A", points[0].lidType);
    // 258 is 256 + 2, and the expected result is the low byte, 2. Unlike the address above, this
    // number is cut and not replaced by a default.
    EXPECT_EQ(2, points[0].operationMode);
    // The message is meant for an empty result, and one point is left here.
    EXPECT_FALSE(log.Contains("No suitable calibration points found"));
}

// Puts the wrong kind of value where a section or the whole document is expected. Reading must go
// on with defaults, and the log must name the section with its full path.
TEST(ConfigurationsTest, WrongSectionsAndDocumentsGiveDefaults)
{
    // Started before the objects are built, so a message logged while sections are being bound is
    // caught as well.
    kesto::testing::LogCapture log;
    // An array at the root has no keys at all, and a plain root value must still come back as its
    // default 120.
    Configurations array(InMemory(Json::Value(Json::arrayValue)));
    EXPECT_EQ(120, array.GetSealedTimeout());
    Json::Value document;
    // Three kinds of mistake: a number for an object, a text for a list, and a list for an object
    // one level down, which checks the dotted name in the message.
    document["SimpleHeadController"] = 5;
    document["CalibrationPoints"] = "none";
    document["PowerManager"]["BatteryController"] = Json::Value(Json::arrayValue);
    Configurations sections(InMemory(document));
    // The key lies two levels below the root, and the broken section is its grandparent. The
    // defaults must reach down through the section that was reset.
    EXPECT_EQ(20U, sections.GetSimpleHeadController().GetFlowCalibration().GetFlowMeasurementCount());
    EXPECT_FLOAT_EQ(1.0F, sections.GetPowerManager().GetBatteryController().GetConfig().MaxBatteryChargeCurrentA);
    // A text in place of the list gives no points, which leads to the message checked at the end.
    EXPECT_TRUE(sections.GetCalibrationPoints().GetCalibrationPoints().empty());
    EXPECT_TRUE(log.Contains("Configuration section SimpleHeadController is not an object"));
    EXPECT_TRUE(log.Contains("Configuration section PowerManager.BatteryController is not an object"));
    EXPECT_TRUE(log.Contains("No suitable calibration points found. Check korvan-app-config.json"));
}

// Tries one key that must be accepted and four values that must not; the refused ones give an
// empty optional and a log message, not an exception.
TEST(ConfigurationsTest, ServiceKeyComesOnlyFromTheConfiguration)
{
    // 64 characters, each a hexadecimal digit, is the form that is accepted.
    const std::string key(64, 'a');
    // The refused values differ in one way each: 65 digits, far too short, the right length with a
    // g at the end, and a number instead of a text. The one with the g shows that the characters
    // are checked and not just the length.
    for (const auto& [value, expected] : std::vector<std::pair<Json::Value, std::optional<std::string>>>{
             {Json::Value(key), key}, {Json::Value(key + "0"), std::nullopt}, {Json::Value("zz"), std::nullopt},
             {Json::Value(std::string(63, 'a') + "g"), std::nullopt}, {Json::Value(7), std::nullopt}}) {
        Json::Value document;
        document["UserManager"]["ServiceKey"] = value;
        Configurations configurations(InMemory(document));
        // Started after the construction, so the message has to come from the getter itself.
        kesto::testing::LogCapture log;
        EXPECT_EQ(expected, configurations.GetUserManager().GetServiceKey()) << value.toStyledString();
        // The message must appear exactly when no key is returned, and stay away for the accepted
        // one.
        EXPECT_EQ(!expected.has_value(), log.Contains("service-engineer tokens cannot be checked"));
    }
}

// The warning has to go to two places, the log and the audit trail, and to neither when the checks
// are on.
TEST(ConfigurationsTest, SwitchedOffPermissionChecksAreLoggedAndAuditedAtStart)
{
    for (const bool disabled : {false, true}) {
        Json::Value document;
        // In the first round the key is left out altogether, so that round also covers the
        // default, which is false.
        if (disabled) {
            document["UserManager"]["DisableApiEndpointPermissionCheck"] = true;
        }
        Configurations configurations(InMemory(document));
        korvan::report::RecordingAudittrailWriter audit;
        kesto::testing::LogCapture log;
        // Reports to the writer passed in; the recording one keeps its entries so that they can be
        // counted and read below.
        configurations.ReportStartWarnings(audit);
        EXPECT_EQ(disabled, log.Contains("DisableApiEndpointPermissionCheck is set"));
        // Stops on a wrong count, because the lines below use entry 0. It also fails if the same
        // warning is audited twice.
        ASSERT_EQ(disabled ? 1U : 0U, audit.Entries().size());
        if (disabled) {
            EXPECT_EQ(1, audit.Entries()[0].category);
            EXPECT_EQ("REST API permission checks are switched off", audit.Entries()[0].message);
        }
    }
}

}  // namespace

namespace {

// A number that is valid JSON but too large for its field must give the default and a message, not
// its lowest bits.
TEST(ConfigurationsTest, NumbersTooLargeForTheirFieldKeepTheDefault)
{
    Json::Value document;
    // 4660 is 0x1234. Cut to one byte it would be 0x34, which is 52, so the expected 107 can only
    // be the default.
    document["PowerManager"]["BatteryChargerI2cAddress"] = 4660;
    // 0x6A is 106 and fits into one byte, so it must come back unchanged next to the refused
    // neighbour.
    document["PowerManager"]["BatteryChargerI2cAddressAlternative"] = 0x6A;
    // Above the highest port 65535; cut to 16 bits it would become 70000 - 65536 = 4464.
    document["WebServer"]["RestApiPort"] = 70000;
    Configurations configurations(InMemory(document));
    kesto::testing::LogCapture log;
    // Read through GetConfig here, while the first table uses the single getters; the range rule
    // has to hold on this way too.
    EXPECT_EQ(configurations.GetPowerManager().GetConfig().batteryChargerI2cAddress, 107);
    EXPECT_EQ(configurations.GetPowerManager().GetConfig().batteryChargerI2cAddressAlternative, 0x6A);
    // Calls the range check directly with the bounds 1 and 65535, so the result depends only on
    // these arguments and the document.
    EXPECT_EQ(configurations.GetWebServer().GetUnsignedInRange("RestApiPort", 9000, 1, 65535), 9000U);
    // The message quotes the number from the file, 4660, which lets a reader of the log find the
    // entry to correct.
    EXPECT_TRUE(log.Contains("BatteryChargerI2cAddress is out of range: 4660"));
}

}  // namespace
