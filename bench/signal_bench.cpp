// Cost of one emission reaching its slot through the main loop, against the bare
// GLib idle round trip that every emission is built on.
#include <benchmark/benchmark.h>
#include <glib.h>

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/Signal.h"

namespace {

void DrainContext()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// A bare idle source that counts its one call.
void AddCountingIdle(int& calls)
{
    g_idle_add(
        [](gpointer data) -> gboolean {
            ++*static_cast<int*>(data);
            return G_SOURCE_REMOVE;
        },
        &calls);
}

void BM_GlibIdleRoundTrip(benchmark::State& state)
{
    int calls = 0;
    for (auto _ : state) {
        AddCountingIdle(calls);
        DrainContext();
    }
    benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_GlibIdleRoundTrip);

void BM_SignalEmitToSlot(benchmark::State& state)
{
    auto loop = std::make_shared<kesto::glib::Mainloop>();
    kesto::Signal<int> signal(loop);
    int sum = 0;
    signal.Connect([&sum](int value) { sum += value; });
    for (auto _ : state) {
        signal.Emit(1);
        DrainContext();
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_SignalEmitToSlot);

void BM_SignalEmitStringToSlot(benchmark::State& state)
{
    auto loop = std::make_shared<kesto::glib::Mainloop>();
    kesto::Signal<std::string> signal(loop);
    std::size_t total = 0;
    signal.Connect([&total](const std::string& value) { total += value.size(); });
    const std::string text = "a key text long enough to live on the heap";
    for (auto _ : state) {
        signal.Emit(text);
        DrainContext();
    }
    benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_SignalEmitStringToSlot);

// A burst: many emissions on one signal before the loop runs any of them, against
// as many bare idle sources added before one drain. Both should grow linearly.
void BM_GlibIdleBurst(benchmark::State& state)
{
    const auto count = static_cast<int>(state.range(0));
    int calls = 0;
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            AddCountingIdle(calls);
        }
        DrainContext();
    }
    benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_GlibIdleBurst)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SignalBurst(benchmark::State& state)
{
    const auto count = static_cast<int>(state.range(0));
    auto loop = std::make_shared<kesto::glib::Mainloop>();
    kesto::Signal<int> signal(loop);
    int sum = 0;
    signal.Connect([&sum](int value) { sum += value; });
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            signal.Emit(1);
        }
        DrainContext();
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_SignalBurst)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
