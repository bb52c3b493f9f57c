// What one flow sample of a calibration costs the main loop: the timer task of
// the side-by-side step asking the head for its measurement values and the
// anemometer for its measurement, next to an empty timer task in the same run.
#include <chrono>
#include <memory>

#include <benchmark/benchmark.h>

#include "gas/testing/NullSimpleHeadController.h"
#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/device/anemometer/AnemometerSimulator.h"
#include "korvan-logic/gas/calibration/CalibrationProcedure.h"
#include "korvan-logic/gas/calibration/CalibrationSteps.h"
#include "korvan-logic/settings/configuration/SimpleHeadController.h"

namespace {

void Quiet()
{
    el::Configurations quiet;
    quiet.setGlobally(el::ConfigurationType::Enabled, "false");
    el::Loggers::reconfigureAllLoggers(quiet);
}

// Answers like a head that is measuring.
class MeasuringHead : public korvan::gas::testing::NullSimpleHeadController {
public:
    std::optional<korvan::gas::CurrentMeasurementValues> GetCurrentMeasurementValues() override
    {
        // The optional is filled on every call, so the step never finds the head without values.
        // Fields not named here keep their defaults.
        return korvan::gas::CurrentMeasurementValues{.ambient_pressure = 1000.0F, .volume_flow = 100.0F};
    }
};

void Iterate(const std::shared_ptr<kesto::glib::Mainloop>& loop)
{
    // Runs turns until one reports false, which works off what is already due.
    while (loop->Iteration()) {
    }
}

void BM_EmptyTimerTask(benchmark::State& state)
{
    Quiet();
    auto loop = std::make_shared<kesto::glib::Mainloop>();
    for (auto _ : state) {
        // The task holds a reference to this flag, so the pass may not end before the task has
        // run. Creating and releasing the task fall within the measured time as well.
        bool fired = false;
        auto task = loop->CreateTimerTask(
            [&fired] {
                fired = true;
                return false;
            },
            std::chrono::milliseconds(0));
        while (!fired) {
            loop->Iteration();
        }
    }
}
BENCHMARK(BM_EmptyTimerTask)->Unit(benchmark::kMicrosecond);

void BM_FlowSample(benchmark::State& state)
{
    Quiet();
    auto loop = std::make_shared<kesto::glib::Mainloop>();
    auto simulator = std::make_shared<korvan::AnemometerSimulator>(loop, std::make_shared<korvan::PellanCommands>());
    simulator->SetValues(20.0F, 1000.0F, 40.0F, 100.0F);
    auto anemometer = std::make_shared<korvan::AnemometerController>(
        loop, std::make_shared<korvan::PellanCommands>(), std::make_shared<korvan::PellanDataTypeConverter>());
    anemometer->SetCommunication(simulator);
    // Work queued by attaching the simulator is done here, before the step starts, and so stays
    // out of the first samples.
    Iterate(loop);
    auto head = std::make_shared<MeasuringHead>();
    Json::Value config(Json::objectValue);
    // With an interval of 0 a sample does not wait for its time, so the figure shows the work and
    // not the pause.
    config["SimpleHeadController"]["FlowCalibration"]["FlowMeasurementIntervalInMilliseconds"] = 0;
    // 1U << 30U is 1,073,741,824 samples, far more than a run takes, so the step does not reach
    // its end while it is being timed.
    config["SimpleHeadController"]["FlowCalibration"]["FlowMeasurementCount"] = 1U << 30U;
    korvan::settings::configuration::SimpleHeadController section(config, "", "SimpleHeadController");
    korvan::gas::CalibrationProcedure procedure(section, nullptr, head, anemometer, loop, nullptr, nullptr);
    auto status = std::make_shared<korvan::gas::CalibrationStatus>(0, 0.1F, 0.1F);
    korvan::gas::CalibrateHead step(procedure, status, section.GetFlowCalibration(), loop, head, anemometer);
    // Executed once, before the timing. The passes below only drive the loop and do not start the
    // step again.
    step.Execute();
    for (auto _ : state) {
        // The shared status tells when a sample has arrived: a pass ends as soon as the head's
        // flow count differs from this value. Turns that bring no sample are part of the time.
        const auto before = status->GetHeadVolumeFlowCount();
        while (status->GetHeadVolumeFlowCount() == before) {
            loop->Iteration();
        }
    }
    // The total for this call, as the status is made anew each time. It exceeds the number of
    // passes if one turn takes more than one sample.
    state.counters["samples"] = static_cast<double>(status->GetHeadVolumeFlowCount());
}
BENCHMARK(BM_FlowSample)->Unit(benchmark::kMicrosecond);

}  // namespace
