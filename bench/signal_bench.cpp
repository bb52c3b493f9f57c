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

void BM_GlibIdleRoundTrip(benchmark::State& state)
{
    int calls = 0;
    for (auto _ : state) {
        g_idle_add(
            [](gpointer data) -> gboolean {
                ++*static_cast<int*>(data);
                return G_SOURCE_REMOVE;
            },
            &calls);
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

}  // namespace

BENCHMARK_MAIN();
