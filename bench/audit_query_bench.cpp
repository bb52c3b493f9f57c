// Reading the audit trail and the sampling archive at 10k, 100k and 1M rows,
// with and without the indexes on audittrail (category, param_type, id) and
// parameters (audittrail_id): the sampling
// count, the newest run, a filtered count and a late page of 500. The late
// page newest first by offset and by row id, the count over all times, and an
// idle turn of the main loop to hold them against.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <limits>

#include "ReportTrail.h"
#include "korvan-logic/report/ReportStore.h"

namespace {

// One trail per size and index choice, made once: every hundredth entry is a
// sampling run, every tenth an error of an operator, the rest technical
// entries with a text parameter.
class Trail {
public:
    Trail(int rows, bool index)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvan-bench-XXXXXX").string();
        dir_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
        const std::string path = dir_ + "/korvan-report.sqlite";
        korvan::bench::FillTrail(path, rows, true);
        store = std::make_unique<korvan::report::ReportStore>(path);
        if (!index) {
            sqlite3_exec(store->GetClient()->GetHandle(), "DROP INDEX audittrail_sampling; DROP INDEX parameters_entry",
                         nullptr, nullptr, nullptr);
        }
    }
    ~Trail()
    {
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::unique_ptr<korvan::report::ReportStore> store;

private:
    std::string dir_;
};

korvan::report::ReportStore& Store(const benchmark::State& state)
{
    static std::map<std::pair<int, bool>, std::unique_ptr<Trail>> trails;
    auto& trail = trails[{static_cast<int>(state.range(0)), state.range(1) != 0}];
    if (!trail) {
        trail = std::make_unique<Trail>(static_cast<int>(state.range(0)), state.range(1) != 0);
    }
    return *trail->store;
}

void Sizes(benchmark::internal::Benchmark* b)
{
    for (const int rows : {10000, 100000, 1000000}) {
        for (const int index : {0, 1}) {
            b->Args({rows, index});
        }
    }
    b->ArgNames({"rows", "index"})->Unit(benchmark::kMicrosecond);
}

void BM_SamplingCount(benchmark::State& state)
{
    auto& store = Store(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.GetSamplingCount());
    }
}
BENCHMARK(BM_SamplingCount)->Apply(Sizes);

void BM_NewestSampling(benchmark::State& state)
{
    auto& store = Store(state);
    std::vector<korvan::SamplingSummary> newest;
    for (auto _ : state) {
        store.GetSamplings(newest, false, 1, 0);
        benchmark::DoNotOptimize(newest);
    }
}
BENCHMARK(BM_NewestSampling)->Apply(Sizes);

void BM_FilteredCount(benchmark::State& state)
{
    auto& store = Store(state);
    korvan::report::IReportStore::Filter filter;
    filter.categories = 1U << 2;
    filter.userTypes = 1U << 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.GetEntryCount(filter));
    }
}
BENCHMARK(BM_FilteredCount)->Apply(Sizes);

void BM_LatePageOf500(benchmark::State& state)
{
    auto& store = Store(state);
    std::vector<korvan::report::IReportStore::Entry> page;
    const auto offset = static_cast<std::size_t>(state.range(0)) - 1000;
    for (auto _ : state) {
        store.GetEntries(page, true, 500, offset);
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_LatePageOf500)->Apply(Sizes);

void BM_CountOverAllTimes(benchmark::State& state)
{
    auto& store = Store(state);
    const korvan::report::IReportStore::Filter all;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.GetEntryCount(all));
    }
}
BENCHMARK(BM_CountOverAllTimes)->Apply(Sizes);

// The same rows through a time condition that admits them all: what every
// count cost while the time was always part of the query.
void BM_CountThroughATimeCondition(benchmark::State& state)
{
    auto& store = Store(state);
    korvan::report::IReportStore::Filter all;
    all.from = std::numeric_limits<kesto::DateTime>::min() + 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.GetEntryCount(all));
    }
}
BENCHMARK(BM_CountThroughATimeCondition)->Apply(Sizes);

// The same late page of 500 (rows 1000 down to 501) of a list shown newest
// first: by offset, and by the row id below the last one shown.
void BM_LatePageNewestFirstByOffset(benchmark::State& state)
{
    auto& store = Store(state);
    std::vector<korvan::report::IReportStore::Entry> page;
    const korvan::report::IReportStore::Filter all;
    const auto offset = static_cast<std::size_t>(state.range(0)) - 1000;
    for (auto _ : state) {
        store.GetEntries(all, page, false, 500, offset);
        benchmark::DoNotOptimize(page);
    }
    state.counters["first_id"] = page.empty() ? 0.0 : static_cast<double>(page.front().id);
}
BENCHMARK(BM_LatePageNewestFirstByOffset)->Apply(Sizes);

void BM_LatePageNewestFirstByRowId(benchmark::State& state)
{
    auto& store = Store(state);
    std::vector<korvan::report::IReportStore::Entry> page;
    const korvan::report::IReportStore::Filter all;
    for (auto _ : state) {
        store.GetEntriesBefore(all, 1001, page, 500);
        benchmark::DoNotOptimize(page);
    }
    state.counters["first_id"] = page.empty() ? 0.0 : static_cast<double>(page.front().id);
}
BENCHMARK(BM_LatePageNewestFirstByRowId)->Apply(Sizes);

// One turn of an idle main loop with a ready source: the floor of a turn.
void BM_IdleLoopTurn(benchmark::State& state)
{
    const guint source = g_idle_add([](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    for (auto _ : state) {
        g_main_context_iteration(nullptr, FALSE);
    }
    g_source_remove(source);
}
BENCHMARK(BM_IdleLoopTurn)->Unit(benchmark::kMicrosecond);

}  // namespace
