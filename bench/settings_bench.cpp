// Accepting every waiting change of a settings tree of 500 values, with the
// slots the instrument connects (an audit slot on the validation signal and an
// observer on the changed signal), delivered through the real GLib loop.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <glib.h>

#include "kesto-settings/SettingsNode.h"
#include "kesto-utils/GlibMainloop.h"

namespace {

constexpr int kGroups = 10;
constexpr int kValuesPerGroup = 50;

// The GLib loop, counting the idle tasks posted on it.
class CountingMainloop : public kesto::glib::Mainloop {
public:
    using kesto::glib::Mainloop::CreateIdleTask;
    std::unique_ptr<kesto::IIdleTask> CreateIdleTask(std::function<bool()> function, int priority) override
    {
        ++idleTasks;
        return kesto::glib::Mainloop::CreateIdleTask(std::move(function), priority);
    }
    long idleTasks = 0;
};

void DrainContext()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

struct Tree {
    explicit Tree(const std::shared_ptr<CountingMainloop>& loop) : root(loop)
    {
        kesto::SettingsNode& settings = root.AddNode("Settings");
        for (int g = 0; g < kGroups; ++g) {
            kesto::SettingsNode& group = settings.AddNode("Group" + std::to_string(g));
            for (int v = 0; v < kValuesPerGroup; ++v) {
                auto& value = group.AddValue<int>("Value" + std::to_string(v), 0);
                value.ValidationSignal.Connect([this](std::string, bool) { ++decisions; });
                value.ChangedSignal.Connect([this] { ++changes; });
                values.push_back(&value);
            }
        }
        root.EnableValidation();
    }
    kesto::SettingsNode root;
    std::vector<kesto::SettingsValue<int>*> values;
    long decisions = 0;
    long changes = 0;
};

// Arg: how many of the 500 values have a waiting change when all are accepted.
void BM_AcceptAll(benchmark::State& state)
{
    auto loop = std::make_shared<CountingMainloop>();
    Tree tree(loop);
    const auto waiting = static_cast<std::size_t>(state.range(0));
    int round = 0;
    long tasks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        for (std::size_t i = 0; i < waiting; ++i) {
            tree.values[i * tree.values.size() / waiting]->SetValue(round);
        }
        DrainContext();
        const long before = loop->idleTasks;
        state.ResumeTiming();

        tree.root.AcceptChange("bench");
        DrainContext();

        state.PauseTiming();
        tasks += loop->idleTasks - before;
        state.ResumeTiming();
    }
    state.counters["tasks"] = benchmark::Counter(static_cast<double>(tasks), benchmark::Counter::kAvgIterations);
    benchmark::DoNotOptimize(tree.decisions);
}
BENCHMARK(BM_AcceptAll)->Arg(0)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

// Rejecting every waiting change: one decision, one (old, new) and one changed()
// per waiting value.
void BM_RejectAll(benchmark::State& state)
{
    auto loop = std::make_shared<CountingMainloop>();
    Tree tree(loop);
    long tasks = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        for (auto* value : tree.values) {
            value->SetValue(round);
        }
        DrainContext();
        const long before = loop->idleTasks;
        state.ResumeTiming();

        tree.root.RejectChange("bench");
        DrainContext();

        state.PauseTiming();
        tasks += loop->idleTasks - before;
        state.ResumeTiming();
    }
    state.counters["tasks"] = benchmark::Counter(static_cast<double>(tasks), benchmark::Counter::kAvgIterations);
    benchmark::DoNotOptimize(tree.changes);
}
BENCHMARK(BM_RejectAll)->Unit(benchmark::kMicrosecond);

}  // namespace
