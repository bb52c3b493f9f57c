// The simulated head on the main loop: one tick of its sampling process while
// the blower runs (compare with BM_EmptyTimerTask of the same run), and what a
// pending head exception costs a state that polls the head every 500 ms: each
// refused command writes an audit row into the report store.
#include <chrono>
#include <memory>

#include <benchmark/benchmark.h>

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/gas/simulator/SimpleHeadCommandsSim.h"
#include "korvan-logic/gas/simulator/SimpleHeadSamplingProcess.h"
#include "korvan-logic/report/ReportStore.h"

namespace {

void Quiet()
{
    el::Configurations quiet;
    quiet.setGlobally(el::ConfigurationType::Enabled, "false");
    el::Loggers::reconfigureAllLoggers(quiet);
}

void Drain(kesto::glib::Mainloop& loop)
{
    while (loop.Iteration()) {
    }
}

// The same periodic timer as the process's, doing nothing: the base of the tick's ratio.
void BM_SimulatedHeadEmptyPeriodicTask(benchmark::State& state)
{
    Quiet();
    auto loop = std::make_shared<kesto::glib::Mainloop>();
    std::size_t calls = 0;
    auto task = loop->CreateTimerTask(
        [&calls] {
            ++calls;
            return true;
        },
        kesto::Duration(0));
    for (auto _ : state) {
        loop->Iteration();
    }
    benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_SimulatedHeadEmptyPeriodicTask)->Unit(benchmark::kMicrosecond);

// A tick period of 0 makes every loop iteration one tick (and no ramp step, so
// the blower is put to speed by a speed update).
void BM_SimulatedHeadTick(benchmark::State& state)
{
    Quiet();
    auto loop = std::make_shared<kesto::glib::Mainloop>();
    korvan::gas::SimpleHeadSamplingProcess process(loop, 0.0F, 1.0F, 200.0F);
    float posted = 0;
    process.measurementCallback = [&posted](float, float, float, float flow) { posted += flow; };
    process.StartBlower({15400});
    process.UpdateBlowerSpeed({15400});
    loop->Iteration();
    for (auto _ : state) {
        loop->Iteration();
    }
    benchmark::DoNotOptimize(posted);
}
BENCHMARK(BM_SimulatedHeadTick)->Unit(benchmark::kMicrosecond);

// One refused measurement request while an exception is pending, with its
// audit row committed to the report store; rows_per_hour is what a 500 ms
// poller adds.
void BM_SimulatedHeadRefusedPoll(benchmark::State& state)
{
    Quiet();
    kesto::testing::TempDir dir;
    auto loop = std::make_shared<kesto::glib::Mainloop>();
    auto store = std::make_shared<korvan::report::ReportStore>(dir / "reports.db");
    auto head = std::make_shared<korvan::gas::SimpleHeadCommandsSim>(loop, nullptr, nullptr, store);
    head->ExceptionReceived.Connect([](const korvan::gas::Exception&) {});
    head->SetException(korvan::gas::Exception{Head::ExceptionType::kFlowSensor1NotResponding,
                                              Head::DeviceState::kUndefined, "benchmark", {}});
    Drain(*loop);
    const std::size_t before = store->GetTotalEntryCount();
    std::size_t polls = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(head->GetCurrentMeasurementValues());
        Drain(*loop);
        ++polls;
    }
    const auto rows = static_cast<double>(store->GetTotalEntryCount() - before);
    constexpr double kPollsPerHour = 3600.0 / 0.5;
    state.counters["rows_per_hour"] = polls == 0 ? 0.0 : rows / static_cast<double>(polls) * kPollsPerHour;
}
BENCHMARK(BM_SimulatedHeadRefusedPoll)->Unit(benchmark::kMicrosecond);

}  // namespace
