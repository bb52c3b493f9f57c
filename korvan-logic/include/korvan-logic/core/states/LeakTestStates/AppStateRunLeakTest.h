#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "kesto-utils/CountDown.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainLeakTest.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/core/states/LeakTestStates/AppStateLeakTestAbortBase.h"
#include "korvan-logic/gas/ISimpleHeadController.h"

namespace kesto {
class InactivityTimer;
class LedStatusToken;
}  // namespace kesto

namespace korvan::core {

// The leak test itself, with the lid and dust cover on the head:
//
//   head on (subroutine) -> offset phase, blower stopped: a sample at once and
//   one every interval -> blower at the test speed -> delay -> leak phase: a
//   sample at once and one every interval -> evaluation -> ShowLeakTestResult
//
// A sample is the mean of the two flow sensors' differential pressures. The test
// passes when the leak phase's mean less the offset phase's mean lies strictly
// between the lower and the upper threshold. A sample the head cannot give, or a
// blower that does not start, fails the test with no record: a missing value is
// never taken for a pressure. Leaving the state for any reason stops the blower
// it started, audits "Leak test passed" or "Leak test failed" once, and never
// leaves the record "running". Timings come from the configuration section
// "SimpleHeadController"/"LeakTest", read anew for every test.
class AppStateRunLeakTest
    : public AppStateOf<AppStateRunLeakTest, StateDomainLeakTest, AppStateGas, AppStateLeakTestAbortBase> {
public:
    static constexpr const char* kName = "RunLeakTest";
    static constexpr std::chrono::seconds kProgressPeriod{1};

    AppStateRunLeakTest(std::shared_ptr<AppComponents> components, StateDomainLeakTest* domain);
    ~AppStateRunLeakTest() override;

    // Powers the head up first; the test starts in OnReEnter, at once when the
    // head is already on.
    void OnEnter() override;
    void OnReEnter() override;
    void OnExit() override;
    bool AllowsStatusBarUpdate() const override { return false; }
    bool IsSimpleHeadInUse() const override { return true; }
    void ShowStateScreen() override;

    // Pass or fail of an offset-corrected mean pressure (Pa); not a number fails.
    static gas::LeakTestStatus Evaluate(float meanPressure, float lower, float upper);

private:
    // A sample of the head, or none when the head gives no values.
    std::optional<float> TakeSample();
    void StartOffsetTest();
    bool ExecuteOffsetMeasurement();
    bool OnMeasurementOffsetInterval();
    void StartLeakTestRoutine();
    bool StartTest();
    bool ExecuteMeasurement();
    bool OnMeasurementInterval();
    void Finish();
    // Ends the test without a record and shows the failure.
    void FailWithoutRecord();
    void RecordTestResult(bool passed);
    bool UpdateProgress();
    kesto::DateTime Now() const;

    std::shared_ptr<gas::ISimpleHeadController> head_;
    std::shared_ptr<kesto::InactivityTimer> inactivityTimer_;
    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::unique_ptr<kesto::ITimerTask> delayTimer_;
    std::unique_ptr<kesto::ITimerTask> intervalTimer_;
    std::unique_ptr<kesto::ITimerTask> progressTimer_;
    // The configuration's defaults, for a program without one.
    kesto::Duration delay_ = std::chrono::seconds(10);
    kesto::Duration measurementInterval_ = std::chrono::milliseconds(500);
    std::uint32_t blowerTestSpeed_ = 8000;
    std::uint32_t measurementCount_ = 20;
    std::uint32_t offsetMeasurementCount_ = 20;
    // Total and start, start in whole seconds of the loop's monotonic clock.
    kesto::CountDown progress_;
    std::uint32_t measurementCounter_ = 0;
    std::uint32_t offsetMeasurementCounter_ = 0;
    float upperThreshold_ = 3.0F;
    float lowerThreshold_ = -0.25F;
    float sum_ = 0;
    float offsetSum_ = 0;
    std::shared_ptr<kesto::LedStatusToken> busyIndication_;
    bool started_ = false;
    bool blowerStarted_ = false;
};

}  // namespace korvan::core
