/*
 * Tests the calibration and adjustment procedures, their steps and the flow arithmetic against a
 * simulated anemometer and a scripted head, all in virtual time. The head turns blower speed into
 * air flow and passes it to the simulator, so both sides of a comparison see the same air. The
 * fixture records progress, errors and completion, and the error callback also writes to the
 * head's command log so that its order against the stop commands can be checked. Tests that start
 * a second run must clear these records themselves.
 */
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gas/testing/NullSimpleHeadController.h"
#include "kesto-utils/Signal.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/device/anemometer/AnemometerSimulator.h"
#include "korvan-logic/gas/calibration/AdjustmentProcedure.h"
#include "korvan-logic/gas/calibration/AdjustmentSteps.h"
#include "korvan-logic/gas/calibration/CalibrationProcedure.h"
#include "korvan-logic/gas/calibration/CalibrationSteps.h"
#include "korvan-logic/settings/configuration/SimpleHeadController.h"

namespace korvan::gas {
namespace {

using namespace std::chrono_literals;
using kesto::testing::LogCapture;
using kesto::testing::RunUntilIdle;

// A stored flow sensors' record of which only the blower's speed is set.
AdjustmentOfFlowSensorsData FlowRecordAtSpeed(std::uint32_t rpm)
{
    AdjustmentOfFlowSensorsData record;
    record.rpm_adj = rpm;
    return record;
}

// The head's readings in a room: 1000 hPa, 40 % and 21 °C, the flow sensors a
// little warmer.
CurrentMeasurementValues RoomReadings()
{
    CurrentMeasurementValues values;
    values.ambient_pressure = 1000.0F;
    values.ambient_humidity = 40.0F;
    values.ambient_temperature = 21.0F;
    values.flow_sensor1_temperature = 22.0F;
    values.flow_sensor2_temperature = 24.0F;
    return values;
}

// A head whose blower moves air in proportion to its speed, felt by the
// simulated anemometer; it records the commands it gets and ends its jobs on
// the job signal like the real controller.
class ScriptedHead : public testing::NullSimpleHeadController {
public:
    ScriptedHead(std::shared_ptr<kesto::IMainloop> loop, AnemometerSimulator& anemometer) :
        jobs(std::move(loop)), anemometer_(anemometer)
    {
    }

    // Uses the same 150 rpm per litre as the default blower, so a request for 100 runs at 15000
    // rpm and yields a flow of 100.
    bool StartCalibrationSampling(int, unsigned, unsigned flow) override
    {
        log.push_back("start-sampling");
        if (!samplingAllowed) {
            return false;
        }
        state = SimpleHeadState::Measuring;
        Blow(static_cast<float>(flow) * 150.0F);
        return true;
    }
    // Logs the command but leaves state and flow as they are; the flow drops to zero when the
    // blower is stopped.
    bool StopSampling() override
    {
        log.push_back("stop-sampling");
        return true;
    }
    kesto::ErrorCode StartBlower(unsigned rpm) override
    {
        log.push_back("start-blower " + std::to_string(rpm));
        Blow(static_cast<float>(rpm));
        return static_cast<kesto::ErrorCode>(0);
    }
    kesto::ErrorCode StopBlower() override
    {
        log.push_back("stop-blower");
        Blow(0);
        return static_cast<kesto::ErrorCode>(0);
    }
    std::optional<SimpleHeadState> GetSimpleHeadState() override { return state; }
    std::optional<float> GetCurrentFlow() override { return flow_; }
    std::optional<CurrentMeasurementValues> GetCurrentMeasurementValues() override
    {
        // Counts down the successful reads: a value of 3 allows three readings, and the fourth
        // comes back empty.
        if (failMeasurementAfter == 0) {
            return std::nullopt;
        }
        --failMeasurementAfter;
        return values;
    }
    std::optional<AdjustmentOfFlowSensorsData> GetAdjustmentOfFlowSensors(int slot) override
    {
        if (!stored) {
            return std::nullopt;
        }
        auto record = *stored;
        // Answers with the slot that was asked for, so one stored record serves every slot.
        record.adjustment_slot = slot;
        return record;
    }
    void ResetCertificateAsync(Head::CertificateType) override { Finish("reset-certificate", SimpleHeadControllerAsyncJob::SetCertificate); }
    void SetAdjustmentOfAmbientSensorAsync(const AdjustmentOfAmbientSensorData& data) override
    {
        // Keeps each write in order, because an adjustment writes the ambient offsets twice and
        // both are checked.
        ambient.push_back(data);
        Finish("ambient", SimpleHeadControllerAsyncJob::SetAdjustmentOfAmbientSensor);
    }
    void SetAdjustmentOfFlowSensorsAsync(const AdjustmentOfFlowSensorsData& data) override
    {
        written = data;
        Finish("flow-sensors", SimpleHeadControllerAsyncJob::SetAdjustmentOfFlowSensors);
    }
    kesto::Signal<bool, SimpleHeadControllerAsyncJob>* GetAsyncJobCompleted() override { return &jobs; }

    // Sets the head's own reading and the simulator's flow together. At 12000 rpm and 150 rpm per
    // litre both get 80. The air around the anemometer stays at 20 °C and 1013.25 hPa,
    // deliberately different from the head's 21 °C and 1000 hPa so that the offsets are not zero.
    void Blow(float rpm)
    {
        flow_ = rpm / rpmPerLitre;
        values.volume_flow = flow_;
        anemometer_.SetValues(20.0F, 1013.25F, 40.0F, flow_);
    }

    kesto::Signal<bool, SimpleHeadControllerAsyncJob> jobs;
    std::vector<std::string> log;
    std::vector<AdjustmentOfAmbientSensorData> ambient;
    std::optional<AdjustmentOfFlowSensorsData> written;
    // A usable stored speed by default; the adjustment gives up when there is no record or the
    // speed is 0.
    std::optional<AdjustmentOfFlowSensorsData> stored = FlowRecordAtSpeed(12000);
    CurrentMeasurementValues values = RoomReadings();
    std::optional<SimpleHeadState> state = SimpleHeadState::Idle;
    // Large enough that readings do not run out unless a test lowers it.
    int failMeasurementAfter = std::numeric_limits<int>::max();
    bool samplingAllowed = true;
    bool jobSucceeds = true;
    // Infinity makes a blower that moves no air, since any finite speed divided by it is 0.
    float rpmPerLitre = 150.0F;

private:
    void Finish(const std::string& what, SimpleHeadControllerAsyncJob job)
    {
        log.push_back(what);
        jobs.Emit(jobSucceeds, job);
    }

    AnemometerSimulator& anemometer_;
    float flow_ = 0;
};

class ProcedureTest : public ::testing::Test {
protected:
    ProcedureTest()
    {
        // Gives the simulator known air values before the controller is connected to it.
        head->Blow(0);
        anemometer->SetCommunication(simulator);
        RunUntilIdle();
        // The section was built earlier on this same config tree and sees values written
        // afterwards; the tests that change settings rely on that.
        flow()["FlowMeasurementDurationInSeconds"] = 60;
    }

    // Indexing creates missing objects on the way, so a test can set a value without building the
    // tree first.
    Json::Value& flow() { return config["SimpleHeadController"]["FlowCalibration"]; }

    // Runs the loop in virtual time until the run has ended or the limit passed.
    void RunToEnd(kesto::Duration limit = 20min)
    {
        // Advances in half-second slices, so it stops soon after the run ends. The default 20
        // minutes are at most 2400 slices of virtual time.
        for (auto spent = kesto::Duration(0); spent < limit && !ended; spent += 500ms) {
            loop->Advance(500ms);
        }
    }

    void Callbacks(ProcedureBase::ProgressCallback& progress, ProcedureBase::ErrorCallback& error,
                   ProcedureBase::ExceptionCallback& exception, ProcedureBase::DoneCallback& done)
    {
        progress = [this](unsigned index) { steps.push_back(index); };
        error = [this](kesto::ErrorCode code) {
            errors.push_back(code);
            // Logged among the head's commands to show that the head was stopped before the error
            // was reported.
            head->log.push_back("error-callback");
            ended = true;
        };
        // A head exception fails the test at once, as none of these runs should cause one.
        exception = [](const Exception&) { ADD_FAILURE() << "no head exception expected"; };
        done = [this] {
            ++doneCount;
            ended = true;
        };
    }

    void StartCalibration(float flowRate, std::shared_ptr<CalibrationStatus> status = nullptr)
    {
        // The tolerances are fractions: 0.00025 is 0.025 percent and 0.0005 is 0.05 percent.
        calibrationStatus = status ? status : std::make_shared<CalibrationStatus>(0, 0.00025F, 0.0005F);
        ProcedureBase::ProgressCallback progress;
        ProcedureBase::ErrorCallback error;
        ProcedureBase::ExceptionCallback exception;
        ProcedureBase::DoneCallback done;
        Callbacks(progress, error, exception, done);
        // Unlike the adjustment helper, this one does not clear the ended flag. A second
        // calibration in one test has to do so first, or RunToEnd returns immediately.
        calibration.Start(calibrationStatus, 0, std::make_shared<CalibrationPoint>("L", flowRate, 0, 3), progress,
                          error, exception, done);
    }

    void StartAdjustment(std::shared_ptr<CalibrationPoint> point)
    {
        ProcedureBase::ProgressCallback progress;
        ProcedureBase::ErrorCallback error;
        ProcedureBase::ExceptionCallback exception;
        ProcedureBase::DoneCallback done;
        Callbacks(progress, error, exception, done);
        // Cleared before the start, because a refused start sets it again within the call.
        ended = false;
        adjustment.Start(adjustmentStatus, 1, std::move(point), progress, error, exception, done);
    }

    // The order of these members matters: the simulator needs the loop, the head keeps a reference
    // to the simulator, the section is built on the config, and the procedures take all of them.
    std::shared_ptr<kesto::testing::VirtualTimeMainloop> loop = std::make_shared<kesto::testing::VirtualTimeMainloop>();
    std::shared_ptr<AnemometerSimulator> simulator =
        std::make_shared<AnemometerSimulator>(loop, std::make_shared<PellanCommands>());
    std::shared_ptr<AnemometerController> anemometer = std::make_shared<AnemometerController>(
        loop, std::make_shared<PellanCommands>(), std::make_shared<PellanDataTypeConverter>());
    std::shared_ptr<ScriptedHead> head = std::make_shared<ScriptedHead>(loop, *simulator);
    Json::Value config{Json::objectValue};
    settings::configuration::SimpleHeadController section{config, "", "SimpleHeadController"};
    CalibrationProcedure calibration{section, nullptr, head, anemometer, loop, nullptr, nullptr};
    AdjustmentProcedure adjustment{section, head, anemometer, loop};
    std::shared_ptr<CalibrationStatus> calibrationStatus;
    std::shared_ptr<AdjustmentStatus> adjustmentStatus = std::make_shared<AdjustmentStatus>();
    std::vector<unsigned> steps;
    std::vector<kesto::ErrorCode> errors;
    int doneCount = 0;
    bool ended = false;
};

TEST_F(ProcedureTest, CalibrationRunsSixStepsWithProgressAndOneDone)
{
    StartCalibration(100.0F);
    // Start leaves the first step to an idle task, so no progress has been reported yet.
    EXPECT_TRUE(steps.empty()) << "Start returns before any step runs";
    EXPECT_EQ(calibration.GetStepCount(), 6U);
    RunToEnd();
    EXPECT_EQ(steps, (std::vector<unsigned>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(doneCount, 1);
    EXPECT_TRUE(errors.empty());
    // The index is cleared right after the done callback, within the same loop callback.
    EXPECT_FALSE(calibration.GetCurrentStepIndex());
    // The ended steps are released by a low priority idle task, and the step count falls to zero
    // once that has run.
    RunUntilIdle();
    EXPECT_EQ(calibration.GetStepCount(), 0U);
    EXPECT_EQ(calibrationStatus->GetRefVolumeFlowCount(), 20U);
    EXPECT_EQ(calibrationStatus->GetAmbientPressureCount(), 30U);
    EXPECT_TRUE(calibrationStatus->GetReferenceDevice());
    // The simulated anemometer reads about one percent low.
    EXPECT_NEAR(calibrationStatus->GetOperationFlowDeviationPercent(), -1.0F, 1.5F);
}

TEST_F(ProcedureTest, FailingStepStopsBlowerThenSamplingThenReportsAndAbortReportsNothing)
{
    // The fourth reading fails, which is still within the first step, so step 0 is the one
    // progress report.
    head->failMeasurementAfter = 3;
    StartCalibration(100.0F);
    RunToEnd();
    ASSERT_EQ(errors, (std::vector<kesto::ErrorCode>{kCalibrationAborted}));
    // Just the end of the log is compared, because starts and a stop sent by the step itself may
    // come before it.
    const std::vector<std::string> tail(head->log.end() - 3, head->log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"stop-blower", "stop-sampling", "error-callback"}));
    EXPECT_EQ(steps, (std::vector<unsigned>{0}));

    errors.clear();
    head->log.clear();
    head->failMeasurementAfter = std::numeric_limits<int>::max();
    // Without this the second run would not advance at all.
    ended = false;
    StartCalibration(100.0F);
    // Aborts in the middle of the first step. The log then holds the two stop commands and nothing
    // else, so the blower had not been started by that time.
    loop->Advance(2s);
    calibration.Abort();
    // Gives a leftover timer two minutes to misbehave; after an abort no command or callback may
    // follow.
    RunToEnd(2min);
    EXPECT_EQ(head->log, (std::vector<std::string>{"stop-blower", "stop-sampling"}));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(doneCount, 0);
}

TEST_F(ProcedureTest, InvalidFlowOrNoAnemometerFailsAtOnceWithoutAStep)
{
    // NaN and infinity are included because a plain comparison with zero would let infinity
    // through.
    for (const float flowRate : {0.0F, -1.0F, std::nanf(""), std::numeric_limits<float>::infinity()}) {
        errors.clear();
        StartCalibration(flowRate);
        // Checked without running the loop, since a refused start reports inside the call.
        EXPECT_EQ(errors, (std::vector<kesto::ErrorCode>{kCalibrationAborted})) << flowRate;
        EXPECT_EQ(calibration.GetStepCount(), 0U) << "a refused start keeps no steps";
    }
    errors.clear();
    StartAdjustment(std::make_shared<CalibrationPoint>("L", 0.0F, 0, 1));
    EXPECT_EQ(errors, (std::vector<kesto::ErrorCode>{kCalibrationAborted}));
    EXPECT_EQ(adjustment.GetStepCount(), 0U);

    // An anemometer controller with no link: nothing plugged in.
    auto unplugged = std::make_shared<AnemometerController>(loop, std::make_shared<PellanCommands>(),
                                                            std::make_shared<PellanDataTypeConverter>());
    // A separate procedure, because the fixture's own one holds the connected anemometer.
    CalibrationProcedure procedure{section, nullptr, head, unplugged, loop, nullptr, nullptr};
    errors.clear();
    head->log.clear();
    ProcedureBase::ProgressCallback progress;
    ProcedureBase::ErrorCallback error;
    ProcedureBase::ExceptionCallback exception;
    ProcedureBase::DoneCallback done;
    Callbacks(progress, error, exception, done);
    procedure.Start(std::make_shared<CalibrationStatus>(0, 0.1F, 0.1F), 0, std::make_shared<CalibrationPoint>("L", 28.3F),
                    progress, error, exception, done);
    // Would let a wrongly scheduled step run, so the empty progress list below means something.
    RunUntilIdle();
    EXPECT_EQ(errors, (std::vector<kesto::ErrorCode>{kCalibrationAborted}));
    // Here the head is stopped before the error is reported, even though no step has run.
    EXPECT_EQ(head->log, (std::vector<std::string>{"stop-blower", "stop-sampling", "error-callback"}));
    EXPECT_TRUE(steps.empty());
}

// A procedure of steps that complete inside their own Execute.
class InstantProcedure : public ProcedureBase {
public:
    using ProcedureBase::ProcedureBase;

    class Instant : public Step {
    public:
        Instant(ProcedureBase& owner, std::vector<std::string>& trace, int number) :
            Step(owner, "Instant"), trace_(trace), number_(number)
        {
        }
        void Execute() override
        {
            trace_.push_back("enter " + std::to_string(number_));
            // The trace entries on either side show whether another step ran inside this call.
            Complete();
            trace_.push_back("leave " + std::to_string(number_));
        }

    private:
        std::vector<std::string>& trace_;
        int number_;
    };

    void Run(std::vector<std::string>& trace, DoneCallback done)
    {
        // Retires the steps of an earlier run, so the new ones start again at index 0.
        ReleaseStepsNow();
        for (int i = 0; i < 3; ++i) {
            AppendStep(std::make_shared<Instant>(*this, trace, i));
        }
        // Empty callbacks are allowed; the procedure tests each one before calling it.
        Start(std::make_shared<StatusBase>(), 0, std::make_shared<CalibrationPoint>("L", 1.0F), {}, {}, {},
              std::move(done));
    }
};

TEST_F(ProcedureTest, StepCompletingInsideExecuteDoesNotStartTheNextThere)
{
    InstantProcedure procedure("Instant", section, head, anemometer, loop);
    std::vector<std::string> trace;
    int done = 0;
    procedure.Run(trace, [&done] { ++done; });
    RunUntilIdle();
    // If the next step were started from inside Complete, the trace would begin with enter 0,
    // enter 1 and the leave entries would come in reverse.
    EXPECT_EQ(trace, (std::vector<std::string>{"enter 0", "leave 0", "enter 1", "leave 1", "enter 2", "leave 2"}));
    EXPECT_EQ(done, 1);
}

// Checks the tolerance decision, the rounding to one decimal and the conversion between operation
// modes on values small enough to work out by hand.
TEST(CalibrationStatusTest, DeviationConversionAndTolerance)
{
    struct Case {
        std::uint8_t mode;
        float target, reference, pressure, temperature;
        bool passes;
    };
    // Default tolerances 0.025 and 0.05 percent: only an exact match to one
    // decimal passes; 100 is judged with the low-flow tolerance.
    const Case cases[] = {
        {0, 28.3F, 28.3F, 1013.25F, 20.0F, true},
        {0, 28.3F, 28.4F, 1013.25F, 20.0F, false},
        {1, 28.34F, 28.36F, 950.0F, 30.0F, false},
        {1, 100.0F, 100.04F, 950.0F, 30.0F, true},
        {3, 99.9F, 99.9F, 800.0F, 10.0F, true},
    };
    for (const auto& c : cases) {
        // The limits are written in percent and divided by 100, as the status takes fractions.
        CalibrationStatus status(c.mode, 0.025F / 100.0F, 0.05F / 100.0F);
        status.SetCalibrationPoint(std::make_shared<CalibrationPoint>("L", c.target));
        status.AddRefVolumeFlow(c.reference);
        status.AddRefPressure(c.pressure);
        status.AddRefTemperature(c.temperature);
        EXPECT_EQ(status.IsWithinTolerance(), c.passes) << c.target << " / " << c.reference;
    }
    CalibrationStatus rounded(1, 0.1F, 0.1F);
    rounded.SetCalibrationPoint(std::make_shared<CalibrationPoint>("L", 28.34F));
    rounded.AddRefVolumeFlow(28.36F);
    // The deviation is worked out from the rounded values, 28.4 and 28.3, giving about 0.353
    // percent rather than the 0.07 percent of the raw ones.
    EXPECT_NEAR(rounded.GetOperationFlowDeviationPercent(), (28.4F - 28.3F) / 28.3F * 100.0F, 1e-4);

    EXPECT_FLOAT_EQ(ConvertFlowToOperationMode(0, 100.0F, 1013.25F, 20.0F, 0.0F), 100.0F);
    // Mode 0 scales by pressure and temperature: 100 * 950 / 1013.25 is 93.76. Modes 1 and 3
    // return the flow unchanged.
    EXPECT_NEAR(ConvertFlowToOperationMode(0, 100.0F, 950.0F, 20.0F, 0.0F), 93.76F, 0.01F);
    EXPECT_FLOAT_EQ(ConvertFlowToOperationMode(1, 42.0F, 950.0F, 30.0F, 0.0F), 42.0F);
    EXPECT_FLOAT_EQ(ConvertFlowToOperationMode(3, 42.0F, 950.0F, 30.0F, 0.0F), 42.0F);
    // Normal litres: the mass flow as dry air at 1013.25 hPa and 20 °C, so
    // thinner (higher, warmer, moister) air gives fewer normal litres.
    EXPECT_NEAR(ConvertFlowToOperationMode(2, 100.0F, 1013.25F, 20.0F, 0.0F), 100.0F, 1e-3);
    EXPECT_LT(ConvertFlowToOperationMode(2, 100.0F, 950.0F, 20.0F, 0.0F), 94.0F);
    // Water vapour is lighter than dry air, so humidity alone lowers the result.
    EXPECT_LT(ConvertFlowToOperationMode(2, 100.0F, 1013.25F, 20.0F, 40.0F), 100.0F);

    CalibrationStatus nan(0, 0.1F, 0.1F);
    nan.SetCalibrationPoint(std::make_shared<CalibrationPoint>("L", std::nanf("")));
    // A target that is not a number must fail rather than slip through a comparison.
    EXPECT_FALSE(nan.IsWithinTolerance());

    EXPECT_EQ(StatusBase::GetMean({}), 0.0F);
    EXPECT_EQ(StatusBase::GetRoundedMean({1, 2, 2}), 2U);
    EXPECT_EQ(StatusBase::GetRoundedMean({1, 2}), 2U);
}

TEST_F(ProcedureTest, FlowTargetsOfTheOperationModes)
{
    struct Case {
        unsigned mode;
        float pressure, temperature, offset, target;
    };
    // In mode 0, 950 hPa and 30 °C need 100 * (1013.25 / 950) * (303.15 / 293.15), about 110.30.
    // Modes 1 and 3 add the offset directly, giving 102 and 250.
    const Case cases[] = {
        {0, 1013.25F, 20.0F, 0.0F, 100.0F},  {0, 950.0F, 30.0F, 0.0F, 110.30F}, {2, 1013.25F, 20.0F, 0.0F, 100.35F},
        {1, 950.0F, 30.0F, 2.0F, 102.0F},    {3, 950.0F, 30.0F, 150.0F, 250.0F},
    };
    for (const auto& c : cases) {
        config["SimpleHeadController"]["OperationMode"] = c.mode;
        flow()["AdjustmentFlowOffset"] = c.offset;
        auto status = std::make_shared<AdjustmentStatus>();
        status->SetCalibrationPoint(std::make_shared<CalibrationPoint>("L", 100.0F));
        status->AddRefPressure(c.pressure);
        status->AddRefTemperature(c.temperature);
        LogCapture log;
        CalculateFlowRate step(adjustment, status, section);
        // Executed on its own, outside the procedure's list. The owner does not see it as current
        // and ignores its completion.
        step.Execute();
        EXPECT_NEAR(status->GetTargetFlowRate(), c.target, 0.01F) << c.mode << " " << c.pressure;
        // An offset above 100 is logged as out of range, yet the last case shows that it is still
        // added to the target.
        EXPECT_EQ(log.Contains("AdjustmentFlowOffset outside range"), c.offset > 100.0F);
    }
}

TEST_F(ProcedureTest, SpeedCorrectionAndConvergence)
{
    SetFlowRate step(adjustment, adjustmentStatus, section.GetFlowCalibration(), loop, head, anemometer, 1);
    adjustmentStatus->SetTargetFlowRate(100.0F);
    step.SetSpeed(3000);
    // A mean of 90 against a target of 100 raises 3000 rpm by the factor 100 / 90 to 3333, with
    // the fraction dropped.
    EXPECT_EQ(step.AdjustRpm(90.0F), 0);
    EXPECT_EQ(step.GetSpeed(), 3333);
    EXPECT_EQ(step.AdjustRpm(0.0F), 0) << "a zero mean keeps the speed";
    EXPECT_EQ(step.GetSpeed(), 3333);
    step.SetSpeed(1);
    // At a speed of 1 the correction is about 0.001 and becomes 0 as a whole number. Repeating
    // that would change nothing, so it counts as a failure.
    EXPECT_EQ(step.AdjustRpm(99.9F), kFlowAdjustmentFailed) << "a correction of 0";
    step.SetSpeed(3000);
    EXPECT_EQ(step.AdjustRpm(-50.0F), kFlowAdjustmentFailed) << "a speed that is not positive";

    SetFlowRate falling(adjustment, adjustmentStatus, section.GetFlowCalibration(), loop, head, anemometer, 1);
    // The first four values are accepted whatever they are; the judgement starts with the fifth.
    for (const float delta : {4.0F, 3.0F, 2.0F, 1.0F}) {
        EXPECT_TRUE(falling.IsDeltaFlowConverging(delta));
    }
    LogCapture log;
    EXPECT_TRUE(falling.IsDeltaFlowConverging(-0.5F));
    // The number matches the mean size of the last four values less the first: (3 + 2 + 1 + 0.5) /
    // 4 - 4. The sign of -0.5 is ignored. A negative result means the error shrinks.
    EXPECT_TRUE(log.Contains("The convergence coefficient is: -2.375"));
    SetFlowRate rising(adjustment, adjustmentStatus, section.GetFlowCalibration(), loop, head, anemometer, 1);
    for (const float delta : {1.0F, 2.0F, 2.0F, 2.0F}) {
        EXPECT_TRUE(rising.IsDeltaFlowConverging(delta));
    }
    EXPECT_FALSE(rising.IsDeltaFlowConverging(1.0F));
    // Here (2 + 2 + 2 + 1) / 4 - 1 is 0.75. The error has grown on average, so the fifth value is
    // rejected even though it equals the first.
    EXPECT_TRUE(log.Contains("The convergence coefficient is: 0.75"));
}

TEST(SetFlowRateTest, BandIsTolerancePercentPlusAQuarterLitre)
{
    EXPECT_TRUE(SetFlowRate::IsWithinBand(100.0F, 99.3F, 0.5F));
    EXPECT_FALSE(SetFlowRate::IsWithinBand(100.0F, 99.25F, 0.5F)) << "exactly on the edge is outside";
    EXPECT_FALSE(SetFlowRate::IsWithinBand(100.0F, 100.75F, 0.5F));
    EXPECT_FALSE(SetFlowRate::IsWithinBand(100.0F, std::nanf(""), 0.5F));
}

TEST_F(ProcedureTest, AdjustmentOfAFirstAndALaterPoint)
{
    LogCapture log;
    flow()["AdjustmentControllerMeasurementDelayInSeconds"] = 2;
    auto first = std::make_shared<CalibrationPoint>("L", 100.0F, 1, 2);
    // Marking the point as first adds four steps, ten instead of six, and brings the certificate
    // reset with it.
    first->SetFirstCalibrationPoint();
    // Read before the run, as the later offsets are compared with these values.
    const float pressure = simulator->GetPressure();
    const float temperature = simulator->GetTemperature();
    StartAdjustment(first);
    EXPECT_EQ(adjustment.GetStepCount(), 10U);
    RunToEnd(30min);
    ASSERT_EQ(doneCount, 1) << (errors.empty() ? 0 : errors.front());
    EXPECT_EQ(steps, (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    ASSERT_TRUE(head->written);
    EXPECT_EQ(head->written->adjustment_slot, 2);
    EXPECT_EQ(static_cast<std::int32_t>(head->written->rpm_adj), adjustmentStatus->GetAdjustedRpm());
    // Regulated to the SLPM target at the anemometer's (noisy) conditions.
    EXPECT_NEAR(adjustmentStatus->GetMean(AdjustmentStatus::kRefVolumeFlow), adjustmentStatus->GetTargetFlowRate(),
                1.5F);
    // A search that may match at position 0 alone, so this checks how the text begins.
    EXPECT_EQ(head->written->reference_info.rfind("HWVERSION ", 0), 0U);
    // Offsets from the head at zero offsets against the anemometer.
    ASSERT_EQ(head->ambient.size(), 2U);
    // The first write clears the offsets, so that the head's readings taken afterwards are free of
    // an earlier correction. The second write holds the new offsets.
    EXPECT_EQ(head->ambient[0].p_offset, 0.0F);
    EXPECT_NEAR(head->ambient[1].p_offset, pressure - 1000.0F, 0.01F);
    EXPECT_NEAR(head->ambient[1].t_offset, temperature - 21.0F, 0.01F);
    EXPECT_EQ(std::count(head->log.begin(), head->log.end(), "reset-certificate"), 1);

    // Lets the first run's steps be released before the next start, then the records are emptied
    // so the counts below belong to the second run.
    RunUntilIdle();
    steps.clear();
    doneCount = 0;
    head->log.clear();
    StartAdjustment(std::make_shared<CalibrationPoint>("L", 50.0F, 1, 3));
    EXPECT_EQ(adjustment.GetStepCount(), 6U);
    RunToEnd(30min);
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(steps.size(), 6U);
    // A later point must leave the certificate alone, or the first point's reset would be
    // repeated.
    EXPECT_EQ(std::count(head->log.begin(), head->log.end(), "reset-certificate"), 0);
    // Each step hears the other steps' jobs end: no fault.
    EXPECT_FALSE(log.Contains("got the wrong job code"));
}

TEST_F(ProcedureTest, AdjustmentFailures)
{
    struct Case {
        const char* what;
        std::optional<AdjustmentOfFlowSensorsData> stored;
        float rpmPerLitre;
        kesto::ErrorCode code;
    };
    const Case cases[] = {
        {"no stored record", std::nullopt, 150.0F, kCalibrationAborted},
        {"stored speed 0", AdjustmentOfFlowSensorsData{}, 150.0F, kCalibrationAborted},
        // A blower that moves no air gives a zero mean at every cycle.
        {"no air at all", FlowRecordAtSpeed(12000), std::numeric_limits<float>::infinity(),
         kFlowAdjustmentFailed},
    };
    flow()["AdjustmentControllerMeasurementDelayInSeconds"] = 1;
    for (const auto& c : cases) {
        head->stored = c.stored;
        head->rpmPerLitre = c.rpmPerLitre;
        errors.clear();
        steps.clear();
        StartAdjustment(std::make_shared<CalibrationPoint>("L", 100.0F, 1, 2));
        // A generous limit, because the case without air has to go through its regulation cycles
        // before it gives up.
        RunToEnd(60min);
        // Exactly one error is expected for each case, with no second report from a step that has
        // already ended.
        EXPECT_EQ(errors, (std::vector<kesto::ErrorCode>{c.code})) << c.what;
        RunUntilIdle();
    }
}

TEST_F(ProcedureTest, AmbientOffsetsAreReferenceMinusHead)
{
    auto status = std::make_shared<AdjustmentStatus>();
    status->AddAmbientPressure(1000.0F);
    status->AddAmbientTemperature(21.0F);
    status->AddFlowSensor1Temperature(22.0F);
    status->AddFlowSensor2Temperature(19.0F);
    status->AddRefPressure(1002.5F);
    status->AddRefTemperature(20.5F);
    status->AddRefFlowSensor1Temperature(20.0F);
    status->AddRefFlowSensor2Temperature(21.0F);
    const auto data = AdjustAmbientSensor(adjustment, status, head).GetAdjustmentData();
    EXPECT_FLOAT_EQ(data.p_offset, 2.5F);
    EXPECT_FLOAT_EQ(data.t_offset, -0.5F);
    EXPECT_FLOAT_EQ(data.t1_offset, -2.0F);
    EXPECT_FLOAT_EQ(data.t2_offset, 2.0F);
    EXPECT_EQ(data.p_gain, 0.0F);
    EXPECT_EQ(data.reference_info, "");
}

// Stream output writes 1.2 and 0.5 without trailing zeros, which std::to_string would add. The
// three dates are left unset, so their lines keep the name and the space after it.
TEST(ReferenceInfoTest, ElevenLinesInStreamNotation)
{
    AnemometerDeviceInformation device;
    device.hwVersion = 1;
    device.fwVersion = 1.2;
    device.pcbVersion = 1;
    device.regSerial = 1;
    device.pcbSerial = "5022";
    device.calibInterval = 365;
    device.runtime = 0;
    device.impdampLimit = 0.5F;
    EXPECT_EQ(FormatReferenceInfo(device),
              "HWVERSION 1\nFWVERSION 1.2\nPCBVERSION 1\nREGSERIAL 1\nPCBSERIAL 5022\nCALIBINTERVAL 365\n"
              "MANIFACDATE \nREGDATETIME \nCALIBDATETIME \nRUNTIME 0\nIMPDAMP_LIMIT 0.5\n");
}

}  // namespace
}  // namespace korvan::gas
