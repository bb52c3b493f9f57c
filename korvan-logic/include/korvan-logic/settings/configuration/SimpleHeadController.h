/*
 * Gives typed access to the settings of the simple head, with the key and the default value of a
 * setting side by side in its getter. The outer section builds its three nested sections from the
 * JSON node and name that its Section base holds, and the communication section builds its GPIO
 * lines the same way, so a parent has to be complete before its children. The classes keep no
 * copies of the values: a getter asks Section by key and hands over the default. Units are part of
 * the key names and vary between seconds and milliseconds, so callers have to convert.
 */
#pragma once

#include <cstdint>

#include "kesto-utils/Types.h"
#include "korvan-logic/settings/configuration/GPIOLine.h"

namespace korvan::settings::configuration {

namespace gascontrol {

// "SimpleHeadController" / "FlowCalibration".
class FlowCalibration : public Section {
public:
    using Section::Section;

    std::string GetAnemometerDevicePath() const { return GetString("AnemometerDevicePath", "/dev/ttyUSB0"); }
    float GetLowFlowToleranceInPercent() const { return GetFloat("LowFlowToleranceInPercent", 0.025); }
    float GetHighFlowToleranceInPercent() const { return GetFloat("HighFlowToleranceInPercent", 0.05); }
    float GetPellanMinFlow() const { return GetFloat("PellanMinFlow", 25.0); }
    unsigned GetFlowValidityMonths() const { return GetUnsigned("FlowValidityMonths", 12U); }
    unsigned GetAdjustmentFlowStabilizationDurationInSeconds() const
    {
        return GetUnsigned("AdjustmentFlowStabilizationDurationInSeconds", 5U);
    }
    // A key of its own beside the adjustment's stabilization time: 20 s here against 5 s there by
    // default, and changing one leaves the other as it is.
    unsigned GetCalibrationFlowStabilizationDurationInSeconds() const
    {
        return GetUnsigned("CalibrationFlowStabilizationDurationInSeconds", 20U);
    }
    unsigned GetFinalWaitingPeriodInSeconds() const { return GetUnsigned("FinalWaitingPeriodInSeconds", 3U); }
    unsigned GetFlowMeasurementDurationInSeconds() const
    {
        return GetUnsigned("FlowMeasurementDurationInSeconds", 60U);
    }
    unsigned GetFlowMeasurementIntervalInMilliseconds() const
    {
        return GetUnsigned("FlowMeasurementIntervalInMilliseconds", 500U);
    }
    // Nothing here derives the count from the duration and interval above. By default 60 s at 500
    // ms would be 120 intervals, while this count is 20, so a change to one of the three does not
    // carry over to the others.
    unsigned GetFlowMeasurementCount() const { return GetUnsigned("FlowMeasurementCount", 20U); }
    unsigned GetEnvironmentMeasurementIntervalInMilliseconds() const
    {
        return GetUnsigned("EnvironmentMeasurementIntervalInMilliseconds", 500U);
    }
    unsigned GetEnvironmentMeasurementCount() const { return GetUnsigned("EnvironmentMeasurementCount", 10U); }
    // In seconds, unlike the interval that follows: the defaults are 25 s and 500 ms, a factor of
    // 50 once both are in the same unit.
    unsigned GetAdjustmentControllerMeasurementDelayInSeconds() const
    {
        return GetUnsigned("AdjustmentControllerMeasurementDelayInSeconds", 25U);
    }
    unsigned GetAdjustmentControllerMeasurementIntervalInMilliseconds() const
    {
        return GetUnsigned("AdjustmentControllerMeasurementIntervalInMilliseconds", 500U);
    }
    float GetAdjustmentTolerance() const { return GetFloat("AdjustmentTolerance", 0.5); }
    unsigned GetAdjustmentControllerMeasurementCount() const
    {
        return GetUnsigned("AdjustmentControllerMeasurementCount", 20U);
    }
    // A magnitude above 100 is logged as out of range; the value is used anyway.
    float GetAdjustmentFlowOffset(float defaultValue) const;
};

// "SimpleHeadController" / "LeakTest".
class LeakTest : public Section {
public:
    using Section::Section;

    unsigned GetDelayInSeconds() const { return GetUnsigned("DelayInSeconds", 10U); }
    unsigned GetMeasurementIntervalInMilliseconds() const
    {
        return GetUnsigned("MeasurementIntervalInMilliseconds", 500U);
    }
    unsigned GetBlowerTestSpeedInRpm() const { return GetUnsigned("BlowerTestSpeedInRpm", 8000U); }
    unsigned GetMeasurementCount() const { return GetUnsigned("MeasurementCount", 20U); }
    unsigned GetOffsetMeasurementCount() const { return GetUnsigned("OffsetMeasurementCount", 20U); }
    float GetUpperPressureThresholdInPascal() const { return GetFloat("UpperPressureThresholdInPascal", 3.0); }
    // The default is below zero, so the sign has to survive any conversion. With the upper default
    // of 3.0 the two thresholds lie 3.25 Pa apart; their order is not checked here.
    float GetLowerPressureThresholdInPascal() const { return GetFloat("LowerPressureThresholdInPascal", -0.25); }
};

// "SimpleHeadController" / "HeadCommunication" with its three GPIO lines.
class HeadCommunication : public Section {
public:
    static constexpr const char* kDefaultGatewayIP = "192.168.10.2";

    HeadCommunication() = default;
    // Section is initialized first, which is what makes section_ and name_ usable in the list
    // below. The lines are read from this section's own node, not from parent, and section_ is
    // dereferenced, so the base has to have set it by then.
    HeadCommunication(Json::Value& parent, const std::string& parentName, const std::string& key) :
        Section(parent, parentName, key),
        gpioPowerEnable_(*section_, name_, "GpioPowerEnable", 0, 27),
        gpioBootloaderEnable_(*section_, name_, "GpioBootloaderEnable", 4, 0),
        gpioMcuReady_(*section_, name_, "GpioMcuReady", 4, 1)
    {
    }

    std::string GetTransceiverType() const { return GetString("TransceiverType", "UART"); }
    // Exactly "Gateway" selects the gateway transceiver; any other text the UART.
    bool UsesGateway() const { return GetTransceiverType() == "Gateway"; }
    std::string GetHeadDevicePath() const { return GetString("HeadDevicePath", "/dev/ttyS0"); }
    // 9600, 921600, 1200 and 115200 as given; any other value gives 115200.
    unsigned GetBaudRate() const;
    unsigned GetMaxReadAttempts() const { return GetUnsigned("MaxReadAttempts", 1U); }
    std::string GetGatewayIP() const { return GetString("GatewayIP", kDefaultGatewayIP); }
    unsigned GetGatewayPort() const { return GetUnsigned("GatewayPort", 1234U); }
    unsigned GetReadTimeoutInMilliseconds() const { return GetUnsigned("ReadTimeoutInMilliseconds", 150U); }
    unsigned GetMaxSendAttempts() const { return GetUnsigned("MaxSendAttempts", 8U); }
    unsigned GetHeadAnswerTimeoutMilliseconds() const { return GetUnsigned("HeadAnswerTimeoutMilliseconds", 4000U); }
    // Slow commands have a separate limit, by default 45 s instead of 4 s, so raising the ordinary
    // answer timeout does not lengthen this one.
    unsigned GetHeadAnswerTimeoutForSlowCommandsMilliseconds() const
    {
        return GetUnsigned("HeadAnswerTimeoutForSlowCommandsMilliseconds", 45000U);
    }
    // How long a synchronous command waits for the head to acknowledge its request
    // (beyond the time the bytes need on the line) before it takes the head as gone.
    unsigned GetHeadAcknowledgeTimeoutMilliseconds() const
    {
        return GetUnsigned("HeadAcknowledgeTimeoutMilliseconds", 40U);
    }
    unsigned GetMeasurementPollDurationInSeconds() const { return GetUnsigned("MeasurementPollDurationInSeconds", 2U); }

    // The three line getters return references into this object, which must outlive their use.
    const GPIOLine& GetGpioPowerEnable() const { return gpioPowerEnable_; }
    const GPIOLine& GetGpioBootloaderEnable() const { return gpioBootloaderEnable_; }
    const GPIOLine& GetGpioMcuReady() const { return gpioMcuReady_; }

private:
    // Members are initialized in the order of declaration, whatever the order in the constructor's
    // list; keep the two alike when adding a line.
    GPIOLine gpioPowerEnable_;
    GPIOLine gpioBootloaderEnable_;
    GPIOLine gpioMcuReady_;
};

}  // namespace gascontrol

// "SimpleHeadController" with "FlowCalibration", "LeakTest" and "HeadCommunication".
class SimpleHeadController : public Section {
public:
    SimpleHeadController() = default;
    // The children receive this section's node and name_ as their parent, so their keys are looked
    // up below "SimpleHeadController". That is why equal key names in different children do not
    // collide.
    SimpleHeadController(Json::Value& parent, const std::string& parentName, const std::string& key) :
        Section(parent, parentName, key),
        flowCalibration_(*section_, name_, "FlowCalibration"),
        leakTest_(*section_, name_, "LeakTest"),
        headCommunication_(*section_, name_, "HeadCommunication")
    {
    }

    bool GetSimulate() const { return GetBool("Simulate", false); }
    // Value x 1,000,000 ns.
    kesto::Duration GetHeadPowerOffDelayMilliseconds(unsigned defaultValue = 2000) const;
    // The cast keeps the low eight bits only: 3 stays 3, while 256 would become 0 and 258 would
    // become 2.
    std::uint8_t GetOperationMode() const { return static_cast<std::uint8_t>(GetUnsigned("OperationMode", 0U)); }

    // As with the GPIO lines, these are references to members and end with this object.
    const gascontrol::FlowCalibration& GetFlowCalibration() const { return flowCalibration_; }
    const gascontrol::LeakTest& GetLeakTest() const { return leakTest_; }
    const gascontrol::HeadCommunication& GetHeadCommunication() const { return headCommunication_; }

private:
    gascontrol::FlowCalibration flowCalibration_;
    gascontrol::LeakTest leakTest_;
    gascontrol::HeadCommunication headCommunication_;
};

}  // namespace korvan::settings::configuration
