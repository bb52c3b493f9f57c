// The head link on the real GLib loop against a head gone bad on a pty, with the
// default time-outs (answer 4000 ms, silence 150 ms). Reported per misbehaviour,
// in milliseconds:
//   idle_ms      the longest loop turn with no head traffic at all (the floor);
//   unasked_ms   the longest turn while the head babbles unasked and one
//                asynchronous command waits for the watchdog's error;
//   first_ms     how long the first synchronous command after the loss held the
//                loop (run as a task of the loop);
//   polled_ms    the longest turn while the state is polled every 100 ms after it;
//   longest_ms   the longest turn of all of it: unasked traffic, the first
//                command and the polls.
// BM_HeadLinkLostHead: a head that answered and then fell silent; first_ms is the
// first synchronous command after that, on a line with the default 150 ms silence.
// BM_HeadLinkBootLoaderHandOver: the line lent to the boot loader while the link
// waits for a silent head with the default time-outs: handover_ms how long the
// lending held the loop, quiet_ms until the link had ended its step (when the
// boot loader's session may start), longest_ms the longest loop turn meanwhile
// against idle_ms.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include <benchmark/benchmark.h>
#include <json/value.h>

#include "gas/testing/HostileHead.h"
#include "gas/testing/PtyHead.h"
#include "gas/testing/ScriptedHead.h"
#include "kesto-utils/GlibMainloop.h"
#include "korvan-logic/gas/RawDataTransceivers.h"
#include "korvan-logic/gas/SimpleHeadCommands.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace {

using namespace std::chrono_literals;
using korvan::gas::testing::Misbehaviour;
using Clock = std::chrono::steady_clock;

class NoAudit : public korvan::report::IAudittrailWriter {
public:
    void Write(int, const std::string&) override {}
    void WriteWithParameter(int, const std::string&, const std::string&) override {}
};

void Spin(std::chrono::milliseconds span)
{
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
        g_main_context_iteration(nullptr, TRUE);
    }
}

template <class Predicate>
void SpinUntil(Predicate predicate, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!predicate() && Clock::now() < end) {
        g_main_context_iteration(nullptr, TRUE);
    }
}

// The head's link as the program builds it, over one end of a pty pair whose
// other end plays the head; members go in the reverse order of their making.
struct HeadLink {
    korvan::gas::testing::PtyPair pty;
    std::shared_ptr<kesto::glib::Mainloop> mainloop = std::make_shared<kesto::glib::Mainloop>();
    Json::Value config;
    std::shared_ptr<korvan::gas::RawUARTDataTransceiver> transceiver = [this] {
        auto made = std::make_shared<korvan::gas::RawUARTDataTransceiver>(pty.SlavePath(),
                                                                          kesto::UartBaudrate::Baud115200, 1,
                                                                          std::nullopt);
        made->SetTimeout(150);
        return made;
    }();
    korvan::settings::configuration::gascontrol::HeadCommunication section{config, "SimpleHeadController",
                                                                          "HeadCommunication"};
    std::shared_ptr<korvan::gas::SimpleHeadCommands> commands = std::make_shared<korvan::gas::SimpleHeadCommands>(
        section, mainloop, nullptr, transceiver, std::make_shared<NoAudit>());
};

double Ms(std::chrono::microseconds us)
{
    return static_cast<double>(us.count()) / 1000.0;
}

void BM_HeadLinkLoopTurn(benchmark::State& state)
{
    const auto misbehaviour = static_cast<Misbehaviour>(state.range(0));
    double idle = 0;
    double unasked = 0;
    double polled = 0;
    double first = 0;
    double longest = 0;
    for (auto _ : state) {
        HeadLink link;
        auto& pty = link.pty;
        auto& mainloop = link.mainloop;
        auto& commands = link.commands;
        bool expired = false;
        commands->ErrorOccurred.Connect([&expired](kesto::ErrorCode) { expired = true; });
        korvan::gas::testing::LoopTurnMeter meter(mainloop);

        Spin(2s);
        idle = Ms(meter.Longest());

        {
            korvan::gas::testing::HostileHead head(pty.Master(), misbehaviour);
            meter.Reset();
            Spin(2s);
            commands->GetSealBreakDateAsync();
            SpinUntil([&expired] { return expired; }, 10s);
            unasked = Ms(meter.Longest());
            auto longestSoFar = meter.Longest();

            meter.Reset();
            bool done = false;
            auto once = mainloop->CreateIdleTask([&commands, &done, &first] {
                const auto started = Clock::now();
                commands->GetState();
                first = Ms(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started));
                done = true;
                return false;
            });
            SpinUntil([&done] { return done; }, 10s);
            Spin(100ms);
            longestSoFar = std::max(longestSoFar, meter.Longest());

            meter.Reset();
            auto poll = mainloop->CreateTimerTask(
                [&commands] {
                    commands->GetState();
                    return true;
                },
                100ms);
            Spin(3s);
            poll.reset();
            polled = Ms(meter.Longest());
            longest = Ms(std::max(longestSoFar, meter.Longest()));
        }
        commands.reset();
    }
    state.SetLabel(korvan::gas::testing::NameOf(misbehaviour));
    state.counters["idle_ms"] = idle;
    state.counters["unasked_ms"] = unasked;
    state.counters["polled_ms"] = polled;
    state.counters["first_ms"] = first;
    state.counters["longest_ms"] = longest;
}
BENCHMARK(BM_HeadLinkLoopTurn)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HeadLinkLostHead(benchmark::State& state)
{
    double idle = 0;
    double first = 0;
    double longest = 0;
    for (auto _ : state) {
        HeadLink link;
        auto& pty = link.pty;
        auto& mainloop = link.mainloop;
        auto& commands = link.commands;
        korvan::gas::testing::LoopTurnMeter meter(mainloop);
        auto head = std::make_unique<korvan::gas::testing::ScriptedHead>(
            pty.Master(), [](const Head::Message& request) {
                return std::vector<std::string>{
                    korvan::gas::testing::BuildAnswer(korvan::gas::testing::AnswerSpec(request.function()))};
            });
        commands->GetState();
        Spin(1s);
        idle = Ms(meter.Longest());
        head.reset();
        meter.Reset();
        bool done = false;
        auto once = mainloop->CreateIdleTask([&commands, &done, &first] {
            const auto started = Clock::now();
            commands->GetState();
            first = Ms(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started));
            done = true;
            return false;
        });
        SpinUntil([&done] { return done; }, 10s);
        Spin(500ms);
        longest = Ms(meter.Longest());
        commands.reset();
    }
    state.counters["idle_ms"] = idle;
    state.counters["first_ms"] = first;
    state.counters["longest_ms"] = longest;
}
BENCHMARK(BM_HeadLinkLostHead)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HeadLinkBootLoaderHandOver(benchmark::State& state)
{
    double idle = 0;
    double handover = 0;
    double quiet = 0;
    double longest = 0;
    for (auto _ : state) {
        HeadLink link;
        auto& mainloop = link.mainloop;
        auto& commands = link.commands;
        korvan::gas::testing::LoopTurnMeter meter(mainloop);
        Spin(1s);
        idle = Ms(meter.Longest());
        // Nobody reads the line: the link waits for an acknowledgement.
        commands->GetSealBreakDateAsync();
        Spin(200ms);
        meter.Reset();
        bool lineQuiet = false;
        std::shared_ptr<kesto::IRawDataTransceiver> lent;
        const auto asked = Clock::now();
        auto once = mainloop->CreateIdleTask([&] {
            const auto started = Clock::now();
            lent = commands->GetRawDataTransceiver();
            handover = Ms(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started));
            commands->WhenLineQuiet([&lineQuiet] { lineQuiet = true; });
            return false;
        });
        SpinUntil([&lineQuiet] { return lineQuiet; }, 20s);
        quiet = Ms(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked));
        Spin(100ms);
        longest = Ms(meter.Longest());
        lent.reset();
        commands.reset();
    }
    state.counters["idle_ms"] = idle;
    state.counters["handover_ms"] = handover;
    state.counters["quiet_ms"] = quiet;
    state.counters["longest_ms"] = longest;
}
BENCHMARK(BM_HeadLinkBootLoaderHandOver)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
