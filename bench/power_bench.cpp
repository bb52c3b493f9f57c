// The power library's periodic step on the simulated twins, and what the
// simulated timer, which runs that step back to back, costs in CPU.
#include <sys/resource.h>

#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <glib.h>

#include "kesto-power/PowerFakes.h"
#include "kesto-power/UsbPdFake.h"
#include "korvan-logic/util/PowerManagerGlue.h"

namespace {

// Stands in for the device's power hardware: the charger, USB, PD chip and CPU power manager are
// fakes or null, and both paths in the config lie under a temporary directory of its own. Every
// benchmark builds one and hands its context and stateManager to the manager it measures.
struct Twins {
    Twins()
    {
        char pattern[] = "/tmp/power-bench-XXXXXX";
        // g_mkdtemp fills in the six X in place and returns the same buffer, so the pattern has to
        // be a writable array; dir keeps a copy that outlives it.
        dir = g_mkdtemp(pattern);
        config.sysfsRoot = dir;
        config.batteryLogFile = dir + "/log/korvan-power.log";
        auto controller = std::make_shared<kesto::BatteryController>(std::make_shared<kesto::ChargeEstimator>(),
                                                                     nullptr);
        controller->Initialize({}, std::make_shared<kesto::BatteryChargerFake>(), {}, nullptr,
                               std::make_shared<kesto::UsbConFake>(), nullptr, nullptr);
        context = std::make_shared<kesto::PowerContext>(
            controller, std::make_shared<kesto::UsbPdFake>(kesto::IUsbPd::Config{}, nullptr, nullptr),
            std::make_shared<kesto::PowerOnOff>(), std::make_shared<kesto::AtexGPIOController>(false, nullptr),
            kesto::PowerContext::VoltageMonitorMap{}, std::make_shared<kesto::CpuPowerManagerFake>(), nullptr);
    }
    // Runs before the members are destroyed, so the directory goes while context and stateManager
    // still exist.
    ~Twins() { std::filesystem::remove_all(dir); }

    std::string dir;
    kesto::PowerManager::Config config;
    std::shared_ptr<kesto::PowerContext> context;
    std::shared_ptr<kesto::PowerStateManager> stateManager = std::make_shared<kesto::PowerStateManager>();
};

void BM_PowerManagerProcessOnTwins(benchmark::State& state)
{
    Twins twins;
    auto manager = std::make_shared<kesto::PowerManager>(twins.config);
    // The manager gets the context first and is then handed to the state machine; both steps stay
    // outside the loop, so Process() alone is timed.
    manager->Initialize(twins.context, twins.stateManager);
    twins.stateManager->InitializeStateMachine(twins.context, manager, 15, {}, {});
    for (auto _ : state) {
        manager->Process();
    }
}

double CpuSeconds()
{
    // RUSAGE_SELF covers all threads of the process. User and system time are added: 1 s and
    // 500000 us give 1.5.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Five seconds of the main loop with the simulated timer: the CPU time used
// over the wall time passed.
void BM_SimulatedTimerCpuShare(benchmark::State& state)
{
    for (auto _ : state) {
        Twins twins;
        // Has to be set before the glue is built, because the glue gets the config in its
        // constructor.
        twins.config.simulateTimer = true;
        korvan::PowerManagerGlue glue(twins.config);
        glue.Initialize(twins.context, twins.stateManager);
        twins.stateManager->InitializeStateMachine(twins.context, glue.GetPowerManager(), 15, {}, {});
        const double cpuBefore = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        long iterations = 0;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
            // TRUE lets the call sleep until a source is ready, so waiting costs wall time but
            // hardly any CPU. The clock is looked at between passes, so the loop can overrun the
            // five seconds; that is why wall is measured afresh below.
            g_main_context_iteration(nullptr, TRUE);
            ++iterations;
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // 0.25 CPU seconds over 5 s of wall time give 0.05. Each iteration overwrites the
        // counters, which suits the single iteration registered below.
        state.counters["cpu_share"] = (CpuSeconds() - cpuBefore) / wall;
        state.counters["loop_passes"] = static_cast<double>(iterations);
    }
}

}  // namespace

BENCHMARK(BM_PowerManagerProcessOnTwins);
BENCHMARK(BM_SimulatedTimerCpuShare)->Iterations(1)->Unit(benchmark::kMillisecond);
