/*
 * Runs the leak test as a chain of main loop timers: offset samples with the blower standing,
 * blower start and delay, then leak samples whose mean is corrected by the offset and compared
 * with two thresholds. The outcome goes into the head's record, which OnExit and the result screen
 * read. The chain starts in OnReEnter, after the head initialization that OnEnter requests. A
 * missing sample or a refused blower takes the short way through FailWithoutRecord. Clean-up and
 * the audit entry are left to OnExit, whichever way the run ends.
 */
#include "korvan-logic/core/states/LeakTestStates/AppStateRunLeakTest.h"

#include <sigc++/adaptors/hide.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "kesto-power/StatusLedController.h"
#include "kesto-utils/Conversions.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/util/InactivityTimer.h"

namespace korvan::core {
namespace {

std::string Fixed(float value)
{
    // The longest float needs 47 characters, a sign, 39 digits, the point and 6 decimals, so 64
    // leave room for the terminator.
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return text;
}

}  // namespace

// components is copied into the base, not moved, because the other initialisers still read it.
// Example for the total: 4 offset and 4 leak samples every 500 ms with a 2 s delay give 8 x 0.5 +
// 2 = 6 s, while the run needs 1.5 + 2 + 1.5 = 5 s.
AppStateRunLeakTest::AppStateRunLeakTest(std::shared_ptr<AppComponents> components, StateDomainLeakTest* domain) :
    AppStateOf(components, domain),
    head_(components->GetSimpleHeadController()),
    inactivityTimer_(components->GetInactivityTimer()),
    mainloop_(components->GetMainloop())
{
    if (configurations_) {
        const auto& config = configurations_->GetSimpleHeadController().GetLeakTest();
        delay_ = std::chrono::seconds(config.GetDelayInSeconds());
        measurementInterval_ = std::chrono::milliseconds(config.GetMeasurementIntervalInMilliseconds());
        blowerTestSpeed_ = config.GetBlowerTestSpeedInRpm();
        measurementCount_ = config.GetMeasurementCount();
        offsetMeasurementCount_ = config.GetOffsetMeasurementCount();
        upperThreshold_ = config.GetUpperPressureThresholdInPascal();
        lowerThreshold_ = config.GetLowerPressureThresholdInPascal();
    }
    // Counted in whole intervals per sample although each phase takes one
    // interval less: the shown time rather ends early than runs over.
    progress_.total = (static_cast<std::int64_t>(offsetMeasurementCount_) + measurementCount_) *
                          measurementInterval_ +
                      delay_;
}

AppStateRunLeakTest::~AppStateRunLeakTest() = default;

void AppStateRunLeakTest::OnEnter()
{
    domain_->EnterSubroutineDomainSimpleHeadInitialization(false);
}

// The first return to this state starts the test and later ones only redraw the screen; started_
// keeps a second run from being laid over the first.
void AppStateRunLeakTest::OnReEnter()
{
    if (started_) {
        ShowStateScreen();
        return;
    }
    started_ = true;
    if (inactivityTimer_) {
        inactivityTimer_->Disable();
    }
    if (const auto statusLed = components_->GetStatusLedController()) {
        busyIndication_ = statusLed->ActivateAutoDisableSwBlinking();
    }
    // Set before the first UpdateProgress, which takes a start of 0 as no time elapsed.
    progress_.start = Now();
    progressTimer_ = mainloop_->CreateTimerTask([this] { return UpdateProgress(); }, kesto::Duration(kProgressPeriod));
    StartOffsetTest();
    // The offset phase may already have failed for want of a sample.
    if (intervalTimer_) {
        ShowStateScreen();
    }
}

void AppStateRunLeakTest::OnExit()
{
    // The timers go first, since their callbacks use this state and could sample or start the
    // blower again.
    progressTimer_.reset();
    intervalTimer_.reset();
    delayTimer_.reset();
    // blowerStarted_ is set before the start command is sent, so even a refused start is followed
    // by a stop.
    if (blowerStarted_ && head_) {
        head_->StopBlower();
    }
    std::optional<gas::LeakTestResult> record = head_ ? head_->GetLeakTestResult() : std::nullopt;
    // Aborted, or ended by an error of the head or the instrument: no outcome.
    if (record && record->status == gas::LeakTestStatus::Running) {
        head_->ClearLeakTestResult();
        record.reset();
    }
    // Anything but a passed record is audited as a failure, a missing record included.
    RecordTestResult(record && record->status == gas::LeakTestStatus::Passed);
    if (inactivityTimer_) {
        inactivityTimer_->Enable();
    }
    busyIndication_.reset();
}

void AppStateRunLeakTest::ShowStateScreen()
{
    if (!screen_) {
        return;
    }
    screen_->ShowLeakTestProgressScreen(progress_, sigc::hide(sigc::mem_fun(
                                                       *this, &AppStateRunLeakTest::OnPowerButtonPressed)));
    UpdateProgress();
}

gas::LeakTestStatus AppStateRunLeakTest::Evaluate(float meanPressure, float lower, float upper)
{
    LOG(INFO) << "Mean pressure: " << Fixed(meanPressure) << " Pa, upper test threshold: " << Fixed(upper)
              << " Pa, lower test threshold: " << Fixed(lower) << " Pa";
    // Both bounds are exclusive, and a NaN mean makes the comparisons false, so it counts as
    // failed.
    return meanPressure < upper && lower < meanPressure ? gas::LeakTestStatus::Passed
                                                          : gas::LeakTestStatus::Failed;
}

std::optional<float> AppStateRunLeakTest::TakeSample()
{
    const auto values = head_ ? head_->GetCurrentMeasurementValues() : std::nullopt;
    if (!values) {
        return std::nullopt;
    }
    // The mean of both flow sensors: 2.0 Pa and 3.0 Pa give 2.5 Pa.
    return (values->flow_sensor1_diff_pressure + values->flow_sensor2_diff_pressure) * 0.5F;
}

void AppStateRunLeakTest::StartOffsetTest()
{
    LOG(INFO) << "Starting leak test offset determination";
    offsetMeasurementCounter_ = 0;
    offsetSum_ = 0;
    // The first sample is taken at once and the timer does the rest, so 4 samples take 3
    // intervals. If it fails, no timer is created, which OnReEnter uses as its sign of failure.
    if (!ExecuteOffsetMeasurement()) {
        return;
    }
    intervalTimer_ = mainloop_->CreateTimerTask([this] { return OnMeasurementOffsetInterval(); },
                                                measurementInterval_);
}

bool AppStateRunLeakTest::ExecuteOffsetMeasurement()
{
    const auto sample = TakeSample();
    if (!sample) {
        FailWithoutRecord();
        return false;
    }
    ++offsetMeasurementCounter_;
    offsetSum_ += *sample;
    LOG(INFO) << "Leak test offset measurement " << offsetMeasurementCounter_ << "/" << offsetMeasurementCount_
              << ": " << Fixed(*sample) << " Pa";
    return true;
}

bool AppStateRunLeakTest::OnMeasurementOffsetInterval()
{
    if (!ExecuteOffsetMeasurement()) {
        return false;
    }
    // Returning true keeps the timer going; after the last sample the blower start takes over and
    // false ends it.
    if (offsetMeasurementCounter_ < offsetMeasurementCount_) {
        return true;
    }
    LOG(INFO) << "Leak test offset determined";
    StartLeakTestRoutine();
    return false;
}

void AppStateRunLeakTest::StartLeakTestRoutine()
{
    LOG(INFO) << "Setting blower speed to " << blowerTestSpeed_ << " rpm";
    blowerStarted_ = true;
    const kesto::ErrorCode code = head_ ? head_->StartBlower(blowerTestSpeed_) : static_cast<kesto::ErrorCode>(-1);
    if (code != kesto::kNoError) {
        LOG(ERROR) << "Leak test blower could not be started: " << static_cast<int>(code);
        FailWithoutRecord();
        return;
    }
    LOG(INFO) << "Delaying leak test for " << kesto::ToSeconds(delay_) << "s";
    delayTimer_ = mainloop_->CreateTimerTask([this] { return StartTest(); }, delay_);
}

// Runs once: false ends the delay timer, and after the first leak sample the interval timer takes
// over.
bool AppStateRunLeakTest::StartTest()
{
    LOG(INFO) << "Starting leak test";
    measurementCounter_ = 0;
    sum_ = 0;
    if (!ExecuteMeasurement()) {
        return false;
    }
    intervalTimer_ = mainloop_->CreateTimerTask([this] { return OnMeasurementInterval(); }, measurementInterval_);
    return false;
}

bool AppStateRunLeakTest::ExecuteMeasurement()
{
    const auto sample = TakeSample();
    if (!sample) {
        FailWithoutRecord();
        return false;
    }
    ++measurementCounter_;
    sum_ += *sample;
    LOG(INFO) << "Leak test measurement " << measurementCounter_ << "/" << measurementCount_ << ": "
              << Fixed(*sample) << " Pa";
    return true;
}

bool AppStateRunLeakTest::OnMeasurementInterval()
{
    if (!ExecuteMeasurement()) {
        return false;
    }
    if (measurementCounter_ < measurementCount_) {
        return true;
    }
    LOG(INFO) << "Leak test finished";
    Finish();
    return false;
}

void AppStateRunLeakTest::Finish()
{
    // Divides by the samples really taken. Neither counter can be 0, as each phase counts a sample
    // before it starts its timer. Leak samples of 2.5 Pa over offsets of 1.0 Pa give 1.5 Pa.
    const float mean = sum_ / static_cast<float>(measurementCounter_) -
                       offsetSum_ / static_cast<float>(offsetMeasurementCounter_);
    const gas::LeakTestStatus status = Evaluate(mean, lowerThreshold_, upperThreshold_);
    // head_ cannot be null here: without a head TakeSample gives nothing and the run has failed
    // earlier.
    head_->SetLeakTestResult({status, mean});
    GetDomain().ChangeToStateShowLeakTestResult();
}

// Drops the measurement timers so that nothing samples any more, and clears the record: without
// one the result screen shows a failure and OnExit audits one.
void AppStateRunLeakTest::FailWithoutRecord()
{
    LOG(ERROR) << "Leak test failed: no value from the head";
    intervalTimer_.reset();
    delayTimer_.reset();
    if (head_) {
        head_->ClearLeakTestResult();
    }
    GetDomain().ChangeToStateShowLeakTestResult();
}

void AppStateRunLeakTest::RecordTestResult(bool passed)
{
    const char* text = passed ? "Leak test passed" : "Leak test failed";
    LOG(INFO) << text;
    if (audit_) {
        audit_->Write(report::IAudittrailWriter::kCategoryTechnical, text);
    }
    // Its result is its end: the screen that shows it holds nothing under way.
    if (const auto store = components_->GetReportStore()) {
        store->EndProcedure(report::IReportStore::Procedure::kLeakTest);
    }
}

bool AppStateRunLeakTest::UpdateProgress()
{
    // While the dialog is open the progress screen is left alone and the tick serves the YES
    // button instead.
    if (!IsAbortDialogShown()) {
        kesto::Duration remaining{0};
        const kesto::DateTime elapsedSeconds = progress_.start != 0 ? Now() - progress_.start : 0;
        const kesto::Duration elapsed = std::chrono::seconds(elapsedSeconds > 0 ? elapsedSeconds : 0);
        // With a total of 6 s and 4 s elapsed, 2 s remain; past the total or after the last sample
        // it stays at 0.
        if (elapsed < progress_.total && measurementCounter_ < measurementCount_) {
            remaining = progress_.total - elapsed;
        }
        if (screen_) {
            screen_->UpdateProgressScreen(progress_.total, remaining, 0);
        }
    } else {
        ShowAbortYesWhenBlowing();
    }
    return measurementCounter_ < measurementCount_;
}

kesto::DateTime AppStateRunLeakTest::Now() const
{
    return mainloop_->GetMonotonicSeconds();
}

}  // namespace korvan::core
