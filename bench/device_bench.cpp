// Display dimming and hot-plug handling on the main loop: what one dimming tick
// costs next to the bare write it is built on, and how many unrelated hot-plug
// events the device manager handles per second.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/JsonFile.h"
#include "korvan-logic/device/DeviceManager.h"
#include "korvan-logic/device/DisplayManager.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/Settings.h"

namespace {

namespace fs = std::filesystem;

// Owns one directory for as long as the object lives: the destructor deletes it with all its
// content. Declare it before the objects that use files in it, as the benchmarks here do, so that
// it is destroyed after them.
class BenchDir {
public:
    BenchDir()
    {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string.
        std::string pattern = (fs::temp_directory_path() / "korvan-bench-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~BenchDir() { fs::remove_all(path_); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

class NoPanel : public IDisplayPower {
public:
    void TurnOnLcd() override {}
    void TurnOffLcd() override {}
};

std::shared_ptr<korvan::settings::Configurations> BacklightConfiguration(const BenchDir& dir)
{
    // The temporary stream closes at the end of this statement, so the value is on file before the
    // configuration is built. The brightness file itself is not created here, only named.
    std::ofstream(dir / "max_brightness") << "255\n";
    auto file = std::make_shared<kesto::JsonFile>(nullptr);
    file->GetJson()["DisplayController"]["MaxBrightnessDevicePath"] = dir / "max_brightness";
    file->GetJson()["DisplayController"]["BrightnessDevicePath"] = dir / "brightness";
    // Long enough that the measured ticks never reach the end of the dimming.
    file->GetJson()["DimmTimeInSec"] = 1'000'000;
    return std::make_shared<korvan::settings::Configurations>(file);
}

void BM_BareBrightnessWrite(benchmark::State& state)
{
    BenchDir dir;
    const std::string path = dir / "brightness";
    int value = 0;
    for (auto _ : state) {
        std::ofstream file(path);
        // The remainder runs 1 to 254, then 0, then 1 again, so the written text differs from one
        // iteration to the next. Opening the file and the flush on closing it, at the end of the
        // loop body, are part of the measured time.
        file << (++value % 255);
    }
}
BENCHMARK(BM_BareBrightnessWrite);

void BM_DimmingTick(benchmark::State& state)
{
    BenchDir dir;
    auto loop = std::make_shared<kesto::glib::Mainloop>();
    // Each call makes a new object, so the four settings files do not share one JSON document.
    auto file = [] { return std::make_shared<kesto::JsonFile>(nullptr); };
    auto settings = std::make_shared<korvan::Settings>(loop, file(), file(), file(), file(),
                                                       std::make_shared<korvan::report::RecordingAudittrailWriter>(),
                                                       nullptr);
    korvan::DisplayManager manager(std::make_shared<NoPanel>(), settings, BacklightConfiguration(dir), loop);
    manager.StartDimming([] {}, std::chrono::milliseconds(25));
    for (auto _ : state) {
        // The tick is called directly and the loop is not run here, so one iteration is exactly
        // one tick and no waiting is measured.
        benchmark::DoNotOptimize(manager.DimmTick());
    }
}
BENCHMARK(BM_DimmingTick);

void BM_UnrelatedHotPlugEvent(benchmark::State& state)
{
    BenchDir dir;
    auto loop = std::make_shared<kesto::glib::Mainloop>();
    auto file = std::make_shared<kesto::JsonFile>(nullptr);
    auto configurations = std::make_shared<korvan::settings::Configurations>(file);
    korvan::DeviceManager manager(std::make_shared<NoPanel>(), std::make_shared<korvan::report::RecordingAudittrailWriter>(),
                                  nullptr, configurations, nullptr, loop);
    for (auto _ : state) {
        manager.HandleEvent("change", "/dev/input/event3", "input", "");
    }
    // Turns the iteration count into events per second, one event for each iteration.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnrelatedHotPlugEvent);

}  // namespace
