#pragma once

#include <memory>
#include <optional>

#include <json/value.h>

#include "korvan-logic/gas/HeadRecords.h"

#include "korvan-logic/simple-head-power/ISimpleHeadPower.h"

namespace korvan::gas {

// The application's state of the sampling head.
enum class SimpleHeadState {
    Undefined = 0,
    Idle = 1,
    StartMeasuring = 2,
    Measuring = 3,
    StartCalibrating = 4,
    StopMeasuring = 5,
    Calibrating = 6,
    SelfTest = 7,
    Error = 8,
};

// Stand-in until the head controller is built: the application's view of the
// sampling head, reduced to what the state machine asks of it.
class ISimpleHeadController {
public:
    virtual ~ISimpleHeadController() = default;

    // The head's supply.
    virtual std::shared_ptr<ISimpleHeadPower> GetSimpleHeadPower() = 0;
    // Asks the head; empty when the head gave no state.
    virtual std::optional<SimpleHeadState> GetSimpleHeadState() = 0;
    // An asynchronous head job (certificate, update, dump) is in progress.
    virtual bool IsAsyncJobRunning() = 0;
    // From now on the head's missing-agar, missing-filter and missing-lid
    // warnings are not registered; AllowDetectionWarnings undoes it.
    virtual void SuppressDetectionWarnings() = 0;
    virtual void AllowDetectionWarnings() = 0;

    // What the archiver reads from the head. Until the controller provides
    // them, the head has no data and never turns on.
    virtual void TurnOnSimpleHead(PowerStateCallback /*callback*/) {}
    virtual unsigned ConfirmHeadError() { return 0; }
    virtual std::optional<AdjustmentOfAmbientSensorData> GetAdjustmentOfAmbientSensor() { return std::nullopt; }
    virtual std::optional<AdjustmentOfFlowSensorsData> GetAdjustmentOfFlowSensors(int /*slot*/)
    {
        return std::nullopt;
    }
    virtual std::optional<ConfigurationData> GetConfiguration() { return std::nullopt; }
    virtual std::optional<Json::Value> GetFlowCertificateAsFound() { return std::nullopt; }
    virtual std::optional<Json::Value> GetFlowCertificateAsLeft() { return std::nullopt; }
    virtual std::optional<Json::Value> GetTimeCertificateAsFound() { return std::nullopt; }
    virtual std::optional<Json::Value> GetTimeCertificateAsLeft() { return std::nullopt; }
};

}  // namespace korvan::gas
