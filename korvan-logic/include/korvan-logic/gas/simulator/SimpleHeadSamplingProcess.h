#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>

#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/gas/HeadMessages.h"
#include "korvan-logic/gas/HeadRecords.h"

namespace korvan::gas {

// The physical side of the simulated head: a blower that ramps up, holds and
// ramps down on a main-loop timer, a model turning blower speed and ambient
// conditions into the values a real head reports, and the integrated volume
// that ends a sampling run. Main loop only.
class SimpleHeadSamplingProcess {
public:
    // Receives ambient pressure (hPa), temperature (°C), humidity (%) and the
    // volume flow (l/min) on every tick while the blower moves, and once when
    // the ambient conditions are set at rest.
    using MeasurementCallback = std::function<void(float, float, float, float)>;

    static constexpr std::uint32_t kMaxRpm = 35000;

    SimpleHeadSamplingProcess(std::shared_ptr<kesto::IMainloop> mainloop, float tickPeriod, float rampTime,
                              float speedNoise);

    void StartBlower(const StartBlowerParam& param);
    void StopBlower();
    void UpdateBlowerSpeed(const UpdateBlowerSpeedParam& param);
    void StartSampling(const StartSamplingParam& param);
    StopSamplingData StopSampling();
    void SetAmbientConditions(float pressure, float temperature, float humidity);
    CurrentMeasurementValues GetCurrentValues();

    Head::DeviceState GetState() const { return state_; }
    bool IsInState(std::initializer_list<Head::DeviceState> states) const;
    void SetError() { state_ = Head::DeviceState::kError; }
    void ConfirmError() { state_ = Head::DeviceState::kReady; }

    // An ideal head, as a development machine wants it: a run draws exactly the
    // flow it asks for (the measurement callback then reports that flow at the
    // ambient conditions, whatever the head's own sensors read). Off by
    // default: the sensor model alone.
    void SetIdeal(bool ideal) { ideal_ = ideal; }
    // A cap on the inlet, as for a leak test: while the blower runs outside a
    // run no air passes the flow sensors. Sampling runs are not affected.
    void SetInletCapped(bool capped) { inletCapped_ = capped; }

    kesto::DateTime GetSealBreakDate() const { return sealBreakDate_; }
    void SetSealBreakDate(kesto::DateTime date) { sealBreakDate_ = date; }

    // The simulated head installs its listener here; empty means nobody listens.
    MeasurementCallback measurementCallback;

private:
    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::unique_ptr<kesto::ITimerTask> timerTask_;
    std::unique_ptr<kesto::IIdleTask> firstTick_;
    kesto::Duration period_{};
    Head::DeviceState state_ = Head::DeviceState::kReady;
    bool stopRequest_ = false;
    bool ideal_ = false;
    bool inletCapped_ = false;
    std::uint32_t targetRpm_ = 0;
    StartSamplingParam samplingParam_{};
    CurrentMeasurementValues values_{};
    kesto::DateTime sealBreakDate_;
    float tickPeriod_;
    float rampTime_;
    // The head's clock runs on the main loop's monotonic clock, so on virtual
    // time the head measures the time the loop's timers saw.
    kesto::Duration Now() const;
    kesto::Duration startTime_;
    float referenceHumidity_ = 0;
    float referencePressure_ = 0;
    std::mt19937 generator_;  // default seed, so every run of the simulator is the same
    std::normal_distribution<float> speedNoise_;

    bool Tick();
    void Arm();
    bool IsMoving() const;
    void PostMeasurement();
    bool IsBlowingWithoutRun() const;
    // The volume flow (l/min) that really passes the head: the model's, or an
    // ideal head's (see SetIdeal).
    float DeliveredVolumeFlow() const;
    void UpdateValues(double dt);
    bool RampUp();
    bool Sample();
    bool RampDown();
    std::uint32_t Noise(std::uint32_t value);
    std::uint32_t RampStep() const;
    void ResetRun();
    void LogIfNotIn(Head::DeviceState expected) const;
};

}  // namespace korvan::gas
