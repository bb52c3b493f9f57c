/*
 * Runs a simulated sampling head's blower on a virtual clock and checks its state, speed,
 * integrated volumes and callbacks at chosen moments. The fixture owns the loop and builds
 * processes on it, so time moves only through Advance. The usual path is a start command, RunUntil
 * up to the working state, a look at GetCurrentValues, then a stop command or a reached target
 * volume and RunUntil back to kReady. Tests that expect an exact running speed pass zero noise.
 */
#include "korvan-logic/gas/simulator/SimpleHeadSamplingProcess.h"

#include <chrono>
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"

namespace korvan::gas {
namespace {

using namespace std::chrono_literals;
using State = Head::DeviceState;

class SamplingProcessTest : public ::testing::Test {
protected:
    // Processes made in one test share this loop, so one Advance ticks them together; the
    // comparison of two noisy runs relies on that.
    std::shared_ptr<kesto::testing::VirtualTimeMainloop> loop_ = std::make_shared<kesto::testing::VirtualTimeMainloop>();

    // Tests vary the noise alone. With 0 the speed can be compared for equality, with 200 it
    // scatters while the blower runs.
    std::unique_ptr<SimpleHeadSamplingProcess> Make(float noise)
    {
        return std::make_unique<SimpleHeadSamplingProcess>(loop_, 0.1F, 1.0F, noise);
    }

    // Advances tick by tick until the process reaches state; false after limit ticks.
    bool RunUntil(SimpleHeadSamplingProcess& process, State state, int limit = 10000)
    {
        // The state is checked before time moves, so a process already in the wanted state costs
        // no tick. The default limit of 10000 steps is 1000 s of virtual time.
        for (int i = 0; i < limit && process.GetState() != state; ++i) {
            loop_->Advance(100ms);
        }
        // Checked again because the loop may have stopped at the limit: a state reached by the
        // last tick still counts.
        return process.GetState() == state;
    }
};

TEST_F(SamplingProcessTest, StartsIdleAtTheDefaultAmbientConditions)
{
    // Noise is switched on here, yet a resting blower must read exactly 0 rpm, and the values must
    // be readable before the first tick.
    auto process = Make(200.0F);
    const auto values = process->GetCurrentValues();
    EXPECT_EQ(State::kReady, process->GetState());
    EXPECT_FLOAT_EQ(954.9F, values.ambient_pressure);
    EXPECT_FLOAT_EQ(42.6F, values.ambient_humidity);
    EXPECT_FLOAT_EQ(22.5F, values.ambient_temperature);
    EXPECT_NEAR(1.1200, values.air_density, 5e-5);
    EXPECT_EQ(0U, values.rpm);
    EXPECT_EQ(0.0F, values.mass_flow_stddev);  // 200 rpm is below the speed the flow sensors see
    EXPECT_EQ(0.0F, values.volume_flow);
}

// Without noise the blower reaches 15,400 rpm in ten ticks of 1,540 rpm and the model's
// values there are fixed figures.
TEST_F(SamplingProcessTest, BlowerRunReachesTheModelValuesAndStopsAgain)
{
    auto process = Make(0.0F);
    process->StartBlower({15400});
    EXPECT_EQ(State::kStartBlower, process->GetState());
    for (int tick = 0; tick < 10; ++tick) {
        loop_->Advance(100ms);
    }
    EXPECT_EQ(15400U, process->GetCurrentValues().rpm);
    // The speed is complete after the tenth tick; the change to kBlowing may take up to two more.
    ASSERT_TRUE(RunUntil(*process, State::kBlowing, 2));

    const auto v = process->GetCurrentValues();
    EXPECT_NEAR(5.5057, v.motor_voltage, 1e-3);
    EXPECT_NEAR(1.00104, v.motor_current, 1e-4);
    EXPECT_NEAR(44.0, v.pwm, 1e-4);
    EXPECT_NEAR(76.642, v.flow_sensor1_diff_pressure, 1e-2);
    EXPECT_NEAR(72.291, v.flow_sensor2_diff_pressure, 1e-2);
    EXPECT_NEAR(98.566, v.mass_flow1, 1e-2);
    EXPECT_NEAR(95.925, v.mass_flow2, 1e-2);
    EXPECT_NEAR(104.54, v.volume_flow, 5e-2);
    // Converts from ambient air to 1013.25 hPa and 20 °C: 295.65 K is the ambient 22.5 °C and
    // 293.15 K is 20 °C. About 104.54 times 0.9424 times 0.9915 gives 97.69.
    EXPECT_NEAR(v.volume_flow / 1013.25 * 954.9 / 295.65 * 293.15, v.standard_volume_flow, 1e-3);
    EXPECT_FLOAT_EQ(22.0F, v.flow_sensor1_temperature);
    EXPECT_FLOAT_EQ(23.0F, v.flow_sensor2_temperature);

    // Blowing integrates the flows but never ends by itself.
    loop_->Advance(60s);
    EXPECT_EQ(State::kBlowing, process->GetState());
    // The flow is per minute, so 60 s of blowing must add about the same number of litres, here
    // 104.5. One tick is worth about 0.17 litres.
    EXPECT_NEAR(v.volume_flow, process->GetCurrentValues().integration_liter, 3.0);

    process->StopBlower();
    loop_->Advance(100ms);
    EXPECT_EQ(State::kStopBlower, process->GetState());
    ASSERT_TRUE(RunUntil(*process, State::kReady, 20));
    EXPECT_EQ(0U, process->GetCurrentValues().rpm);
}

// The operation mode turns the flow rate into a speed; the speed never exceeds 35,000 rpm.
TEST_F(SamplingProcessTest, SamplingSpeedFollowsTheOperationMode)
{
    struct Case {
        Head::OperationMode mode;
        std::uint32_t flow;
        std::uint32_t rpm;
    };
    // In kRPML the flow figure is itself the speed, and an unknown mode such as 9 is treated
    // alike. The last row fits 32 unsigned bits but not a signed int, so the limit has to be
    // applied before any narrowing to signed.
    const Case cases[] = {
        {Head::OperationMode::kSLPM, 100, 15400},
        {Head::OperationMode::kLPM, 100, 14400},
        {Head::OperationMode::kNLPM, 100, 16000},
        {Head::OperationMode::kRPML, 12345, 12345},
        {static_cast<Head::OperationMode>(9), 12345, 12345},
        {Head::OperationMode::kNLPM, 500, 35000},
        {Head::OperationMode::kRPML, 4000000000U, 35000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flow);
        // A fresh process per row, so that each one ramps up from rest.
        auto process = Make(0.0F);
        // The target of 1000000 litres is out of reach, so the run cannot end before the speed is
        // read. Slot 2 must come back in the values.
        process->StartSampling({c.mode, c.flow, 1000000, 2});
        ASSERT_TRUE(RunUntil(*process, State::kSampling, 20));
        loop_->Advance(100ms);
        const auto values = process->GetCurrentValues();
        EXPECT_EQ(c.rpm, values.rpm);
        EXPECT_EQ(2, values.adjustment_slot);
    }
}

// A sampling run ends by itself once the volume of its mode's kind reaches the target.
TEST_F(SamplingProcessTest, SamplingEndsAtTheTargetVolumeOfItsMode)
{
    auto process = Make(200.0F);
    // Flow 100, target 50, slot 0. With kSLPM it is the standard volume that is held against the
    // target.
    process->StartSampling({Head::OperationMode::kSLPM, 100, 50, 0});
    ASSERT_TRUE(RunUntil(*process, State::kSampling, 30));
    // 50 litres at 100 per minute take about 30 s, or 300 ticks, so 1000 leaves ample room.
    // Overshoot of up to 2 litres is accepted below.
    ASSERT_TRUE(RunUntil(*process, State::kStopSampling, 1000));
    const auto values = process->GetCurrentValues();
    EXPECT_GE(values.integration_standard_liter, 50.0F);
    EXPECT_LT(values.integration_standard_liter, 52.0F);
    // At 954.9 hPa and 22.5 °C a litre holds about 0.934 standard litres, so 50 standard litres
    // are roughly 53.5 ambient ones.
    EXPECT_GT(values.integration_liter, values.integration_standard_liter);  // thinner air than standard
    ASSERT_TRUE(RunUntil(*process, State::kReady, 30));
    EXPECT_EQ(0U, process->GetCurrentValues().rpm);
}

TEST_F(SamplingProcessTest, StopSamplingAnswersTheVolumesSoFarAndRampsDown)
{
    auto process = Make(200.0F);
    process->StartSampling({Head::OperationMode::kLPM, 100, 1000, 0});
    ASSERT_TRUE(RunUntil(*process, State::kSampling, 30));
    // About 50 litres by now, far from the target of 1000, so the run is ended by the call and not
    // by its volume.
    loop_->Advance(30s);
    // No time passes between this reading and StopSampling, so both must show the same volumes.
    const auto before = process->GetCurrentValues();
    const auto data = process->StopSampling();
    EXPECT_FLOAT_EQ(before.integration_liter, data.integration_liter);
    EXPECT_FLOAT_EQ(before.integration_norm_liter, data.integration_norm_liter);
    EXPECT_FLOAT_EQ(before.integration_standard_liter, data.integration_standard_liter);
    EXPECT_GT(data.integration_liter, 40.0F);
    loop_->Advance(100ms);
    EXPECT_EQ(State::kStopSampling, process->GetState());
    EXPECT_TRUE(RunUntil(*process, State::kReady, 30));
}

// Commands in the wrong state are logged but carried out; the error state freezes the speed.
TEST_F(SamplingProcessTest, WrongStateIsLoggedAndErrorStateHoldsTheSpeed)
{
    // Created before the process, so that it catches messages from the first command on.
    kesto::testing::LogCapture log;
    auto process = Make(0.0F);
    process->UpdateBlowerSpeed({10000});
    EXPECT_TRUE(log.Contains("Wrong State:kReady"));
    EXPECT_TRUE(log.Contains("Updating blower speed to 10000"));
    // The command takes effect on the state at once, without a tick.
    EXPECT_EQ(State::kBlowing, process->GetState());
    loop_->Advance(100ms);  // no ramp: the new speed holds from the next tick
    EXPECT_EQ(10000U, process->GetCurrentValues().rpm);

    process->SetError();
    // In kError neither a new speed nor a second SetError may change anything: after a further
    // second the speed is still 10000, not 20000.
    process->UpdateBlowerSpeed({20000});
    process->SetError();
    loop_->Advance(1s);
    EXPECT_EQ(State::kError, process->GetState());
    EXPECT_EQ(10000U, process->GetCurrentValues().rpm);
    EXPECT_TRUE(process->IsInState({State::kReady, State::kError}));
    // An empty list matches no state.
    EXPECT_FALSE(process->IsInState({}));
    process->ConfirmError();
    EXPECT_EQ(State::kReady, process->GetState());
    // Confirming changes the state at once but leaves the speed as it was; no tick has run since.
    EXPECT_EQ(10000U, process->GetCurrentValues().rpm);
}

// At rest nothing ticks: a change of the ambient conditions is posted once.
// While the blower moves every tick posts, and the ticks end with the run.
TEST_F(SamplingProcessTest, TicksPostOnlyWhileTheBlowerMoves)
{
    auto process = Make(0.0F);
    int calls = 0;
    float lastPressure = 0;
    process->measurementCallback = [&](float pressure, float, float, float) {
        ++calls;
        lastPressure = pressure;
    };
    loop_->Advance(10s);
    EXPECT_EQ(0, calls) << "idle head";
    process->SetAmbientConditions(1000.0F, 20.0F, 30.0F);
    // Posted from within the call itself, as the loop has not advanced.
    EXPECT_EQ(1, calls);
    EXPECT_FLOAT_EQ(1000.0F, lastPressure);
    loop_->Advance(10s);
    EXPECT_EQ(1, calls);

    process->StartBlower({15400});
    loop_->Advance(1s);
    // 1 from the ambient change, 1 at the start and 10 for the second that followed.
    EXPECT_EQ(12, calls) << "one tick at the start, then one every 100 ms";
    process->SetAmbientConditions(990.0F, 20.0F, 30.0F);
    EXPECT_EQ(12, calls) << "the next tick posts it";
    ASSERT_TRUE(RunUntil(*process, State::kBlowing, 20));
    process->StopBlower();
    ASSERT_TRUE(RunUntil(*process, State::kReady, 100));
    const int afterRun = calls;
    // Shows that the change made during the run did reach the callback through a later tick.
    EXPECT_FLOAT_EQ(990.0F, lastPressure);
    loop_->Advance(10s);
    EXPECT_EQ(afterRun, calls) << "the tick ended with the run";

    process->StartSampling({Head::OperationMode::kLPM, 100, 1000, 0});
    loop_->Advance(1s);
    EXPECT_EQ(afterRun + 11, calls) << "a new run ticks again";
}

// The noise comes from a generator with a fixed seed, so two runs are identical.
TEST_F(SamplingProcessTest, NoisyRunsRepeatExactly)
{
    auto first = Make(200.0F);
    auto second = Make(200.0F);
    first->StartBlower({15400});
    second->StartBlower({15400});
    bool varied = false;
    std::uint32_t previous = 0;
    for (int tick = 0; tick < 40; ++tick) {
        loop_->Advance(100ms);
        const auto rpm = first->GetCurrentValues().rpm;
        ASSERT_EQ(rpm, second->GetCurrentValues().rpm);
        // The ramp is over by then, so differences between ticks come from the noise and not from
        // the acceleration. The band of 1200 rpm is six times the noise setting.
        if (tick > 20) {
            varied = varied || rpm != previous;
            EXPECT_NEAR(15400.0, rpm, 1200.0);
        }
        // Kept during the ramp too, so the first comparison, at tick 21, uses the speed of tick 20
        // and not the initial 0.
        previous = rpm;
    }
    EXPECT_TRUE(varied);
}

}  // namespace
}  // namespace korvan::gas
