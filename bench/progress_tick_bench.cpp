// One tick of the sampling progress screen, which runs every 250 ms while the
// head blows: the head controller asks a head on a pty for its state (through
// the real command set, transport and data link), and the progress screen is
// filled with the new remaining time and rasterised again. Compare the time
// per tick with the 250 ms period.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gdkmm/wrap_init.h>
#include <giomm/init.h>

#include "gas/testing/ScriptedHead.h"
#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/gas/RawDataTransceivers.h"
#include "korvan-logic/gas/SimpleHeadCommands.h"
#include "korvan-logic/gas/SimpleHeadController.h"
#include "korvan-logic/gas/simulator/SimpleHeadCommandsSim.h"
#include "korvan-logic/local_ui/Image.h"
#include "korvan-logic/local_ui/PictureCache.h"
#include "korvan-logic/local_ui/ScreenText.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/settings/Configurations.h"

namespace {

using namespace korvan;

// The trace lines of every head exchange would be measured otherwise.
void Quiet()
{
    static const bool done = [] {
        el::Configurations quiet;
        quiet.setGlobally(el::ConfigurationType::Enabled, "false");
        el::Loggers::reconfigureAllLoggers(quiet);
        return true;
    }();
    (void)done;
}

class ReadyHeadPower : public ISimpleHeadPower {
public:
    bool IsStateEntered() override { return true; }
    SimpleHeadPowerStateId GetStateId() override { return SimpleHeadPowerStateId::Ready; }
    bool TurnOn(PowerStateCallback) override { return true; }
    bool TurnOff(PowerStateCallback) override { return true; }
    bool ChangeToBootloader(PowerStateCallback) override { return true; }
    void UpdateActivityTime() override {}
};

// A blowing head reached through the instrument's own controller: on a pty
// (through the real command set, transport and data link) or simulated.
struct BlowingHead {
    explicit BlowingHead(bool simulated)
    {
        Quiet();
        if (simulated) {
            commands = std::make_shared<gas::SimpleHeadCommandsSim>(mainloop, power, nullptr, audit);
        } else {
            head = std::make_unique<gas::testing::ScriptedHead>(pty.Master(), [](const Head::Message& request) {
                return std::vector<std::string>{gas::testing::BuildAnswer(
                    gas::testing::AnswerSpec(request.function(), Head::DeviceState::kSampling))};
            });
            auto transceiver = std::make_shared<gas::RawUARTDataTransceiver>(
                pty.SlavePath(), kesto::UartBaudrate::Baud115200, 1, std::nullopt);
            transceiver->SetTimeout(2000);
            commands = std::make_shared<gas::SimpleHeadCommands>(
                configurations->GetSimpleHeadController().GetHeadCommunication(), mainloop, power, transceiver, audit);
        }
        controller = std::make_shared<gas::SimpleHeadController>(mainloop, audit, nullptr, configurations, nullptr);
        controller->Initialize(commands, nullptr, power);
    }

    std::shared_ptr<kesto::glib::Mainloop> mainloop = std::make_shared<kesto::glib::Mainloop>();
    std::shared_ptr<report::RecordingAudittrailWriter> audit = std::make_shared<report::RecordingAudittrailWriter>();
    std::shared_ptr<settings::Configurations> configurations =
        std::make_shared<settings::Configurations>(std::make_shared<kesto::JsonFile>(nullptr));
    std::shared_ptr<ReadyHeadPower> power = std::make_shared<ReadyHeadPower>();
    gas::testing::PtyPair pty;
    std::unique_ptr<gas::testing::ScriptedHead> head;
    std::shared_ptr<gas::ISimpleHeadCommands> commands;
    std::shared_ptr<gas::SimpleHeadController> controller;
};

std::string ProgressScreenPath()
{
    const std::filesystem::path relative =
        std::filesystem::path("korvan-logic") / "resources" / "images" / "ProgressScreen.svg";
    const std::filesystem::path beside = std::filesystem::path(__FILE__).parent_path().parent_path() / relative;
    return std::filesystem::exists(beside) ? beside.string() : relative.string();
}

// The progress screen as a tick refreshes it: every value, then the layers.
struct ProgressScreen {
    ProgressScreen()
    {
        Quiet();
        Gio::init();
        Gdk::wrap_init();
        image.Load();
    }
    void Render(int secondsLeft)
    {
        const std::map<std::string, std::string> values{
            {"title", "SAMPLING"},
            {"remaining_time", local_ui::FormatMinutesSeconds(static_cast<float>(secondsLeft))},
            {"lid_type", "STANDARD"},
            {"volume", "1000 L"},
            {"delay", "00:05"},
            {"current_cycle", "-1"},
            {"total_cycles", "-1"},
            {"Bar_width", local_ui::FormatFixed(local_ui::ProgressBarWidth(600.0F, static_cast<float>(secondsLeft)))},
            {"left_button", "Cancel"},
            {"pretitle", ""},
        };
        image.ReplacePlaceholders(values);
        image.SetLayerVisibility({{"$[Volume]", true},
                                  {"$[Lid]", false},
                                  {"$[Agar]", false},
                                  {"$[Filter]", false},
                                  {"$[Warning]", true},
                                  {"$[SqS]", false},
                                  {"$[LeftButton]", true}});
        benchmark::DoNotOptimize(cache.Get(image.GetFinalSVGData()));
    }

    local_ui::Image image{ProgressScreenPath()};
    local_ui::PictureCache cache{320, 214};
};

// range(0): 0 the head on a pty, 1 the simulated head.
void BM_ProgressTickHeadStateQuery(benchmark::State& state)
{
    BlowingHead head(state.range(0) == 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(head.controller->GetSimpleHeadState());
    }
}
BENCHMARK(BM_ProgressTickHeadStateQuery)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ProgressTickScreenRender(benchmark::State& state)
{
    ProgressScreen screen;
    int secondsLeft = 600;
    for (auto _ : state) {
        // A new remaining time at every tick: the picture is never the cached one.
        screen.Render(secondsLeft--);
        if (secondsLeft < 0) {
            secondsLeft = 600;
        }
    }
}
BENCHMARK(BM_ProgressTickScreenRender)->Unit(benchmark::kMillisecond);

void BM_ProgressTick(benchmark::State& state)
{
    BlowingHead head(state.range(0) == 1);
    ProgressScreen screen;
    int secondsLeft = 600;
    for (auto _ : state) {
        benchmark::DoNotOptimize(head.controller->GetSimpleHeadState());
        screen.Render(secondsLeft--);
        if (secondsLeft < 0) {
            secondsLeft = 600;
        }
    }
    // Share of the 250 ms tick period one tick takes (reported as a rate of
    // periods per second of run time, so a value of 0.05 means 5 %).
    state.counters["period_share"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.25, benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProgressTick)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
