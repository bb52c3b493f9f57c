// How long the anemometer's serial link takes from the request to the reply
// on the main loop: one Connect (speed switch and initialisation exchange)
// and one measurement exchange, next to a bare write-and-read round trip on
// the same pty pair. The port is served off the main loop, which runs its
// other work meanwhile.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <glib.h>

#include <memory>
#include <string>

#include "device/anemometer/FakeAnemometer.h"
#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/device/AnemometerManager.h"
#include "korvan-logic/device/anemometer/AnemometerUart.h"

namespace {

const char* const kMeasurementReply =
    "{\"COMMAND\":\"CUME\",\"SETTER\":false,\"ROTTIME\":0.0,\"ROTTIMEAVERAGED\":0.0,\"STDDEVLMIN\":0.0,"
    "\"PRESSURE\":1000.000000,\"TEMPERATURE\":[20.000000,20.000000],\"FLOWLPM\":100.000000}\r\n";

// Pairs each request with one fixed reply. The requests are built by PellanCommands, the class the
// controller is given too, so the keys match what the controller sends.
void Answer(korvan::testing::FakeAnemometer& fake)
{
    korvan::PellanCommands commands;
    fake.SetReply(korvan::PellanCommands::GetBaudrateRequest(230400), "{\"COMMAND\":\"BAUD\"}\r\n");
    fake.SetReply(commands.GetLinkRequest(), "{\"COMMAND\":\"SELI\",\"SETTER\":false,\"LINK\":true}\r\n");
    fake.SetReply(commands.GetDeviceInfoRequest(), "{\"COMMAND\":\"DINF\",\"PCBSERIAL\":\"5022\"}\r\n");
    fake.SetReply(commands.GetEventsListRequest(), "{\"COMMAND\":\"DLOG\",\"EventsList\":[]}\r\n");
    fake.SetReply(commands.GetCurrentMeasurementRequest(), kMeasurementReply);
    fake.Start();
}

void Quiet()
{
    // Switches logging off globally and applies that to the loggers already registered, so that
    // writing log lines does not count as link time.
    el::Configurations quiet;
    quiet.setGlobally(el::ConfigurationType::Enabled, "false");
    el::Loggers::reconfigureAllLoggers(quiet);
}

// Members are built in the order they are declared, so fake and controller exist when the body
// makes the manager from them. Destruction runs the other way: the manager's reference goes first
// and the fake last, which keeps the far end of the pty there while the port may still be open.
struct Link {
    Link()
    {
        Answer(fake);
        manager = std::make_shared<korvan::AnemometerManager>(
            std::make_shared<korvan::AnemometerUart>(fake.SlavePath()), nullptr, controller);
    }
    korvan::testing::FakeAnemometer fake;
    std::shared_ptr<korvan::AnemometerController> controller = std::make_shared<korvan::AnemometerController>(
        std::make_shared<kesto::glib::Mainloop>(), std::make_shared<korvan::PellanCommands>(),
        std::make_shared<korvan::PellanDataTypeConverter>());
    std::shared_ptr<korvan::AnemometerManager> manager;

    // Runs the main loop until the link is initialised.
    void ConnectAndWait()
    {
        manager->Connect();
        // A link alone is not enough, the controller must have finished its initialisation too. An
        // attempt that is neither starting nor linked has failed, and the function then returns
        // without telling the caller.
        while (!manager->HasLink() || !controller->IsInitialized()) {
            if (!manager->IsStarting() && !manager->HasLink()) {
                return;
            }
            // TRUE lets the turn sleep until a source is ready, so waiting does not spin on the
            // processor.
            g_main_context_iteration(nullptr, TRUE);
        }
    }
};

void BM_BarePtyRoundTrip(benchmark::State& state)
{
    Quiet();
    korvan::testing::FakeAnemometer fake;
    Answer(fake);
    korvan::AnemometerUart port(fake.SlavePath());
    port.Open();
    const std::string request = korvan::PellanCommands().GetCurrentMeasurementRequest();
    // Converted once before the loop, so the timed part is only the write and the read, both on
    // this thread.
    const std::vector<uint8_t> bytes(request.begin(), request.end());
    for (auto _ : state) {
        port.Write(bytes);
        benchmark::DoNotOptimize(port.Read(254));
    }
}
BENCHMARK(BM_BarePtyRoundTrip)->Unit(benchmark::kMillisecond);

void BM_MeasurementExchange(benchmark::State& state)
{
    Quiet();
    Link link;
    link.ConnectAndWait();
    for (auto _ : state) {
        // The count is taken before the request goes out, so the reply cannot be missed. The
        // exchange ends when the count changes, for example from 7 to 8, and not when
        // GetCurrentMeasurement returns. The wait has no time limit and relies on the fake
        // answering.
        const auto replies = link.controller->GetDecodedReplyCount();
        benchmark::DoNotOptimize(link.controller->GetCurrentMeasurement());
        while (link.controller->GetDecodedReplyCount() == replies) {
            g_main_context_iteration(nullptr, TRUE);
        }
    }
}
BENCHMARK(BM_MeasurementExchange)->Unit(benchmark::kMillisecond);

void BM_Connect(benchmark::State& state)
{
    Quiet();
    Link link;
    for (auto _ : state) {
        link.ConnectAndWait();
        state.PauseTiming();
        // Each pass must start without a link, or the wait would end at once. The disconnect is
        // kept out of the measured time.
        link.manager->Disconnect();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Connect)->Unit(benchmark::kMillisecond);

}  // namespace
