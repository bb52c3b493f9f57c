// Writing and reading back a 16-page firmware image through the boot loader
// over a pty, with the fake boot loader pacing its bytes at 57600 8E1
// (11 bits a byte: 5236 bytes/s). Reported against the line-rate bound of the
// bytes exchanged.
#include <chrono>

#include <benchmark/benchmark.h>

#include "gas/testing/FakeBootloader.h"
#include "korvan-logic/gas/RawDataTransceivers.h"
#include "korvan-logic/gas/SimpleHeadUpdateController.h"

namespace {

// The same constant paces the fake boot loader and divides the byte count below, so the measured
// time and the bound rest on one line rate.
constexpr double kBootLineBytesPerSecond = 57600.0 / 11.0;
constexpr unsigned kPages = 16;

void BM_HeadFirmware16PagesWriteAndReadBack(benchmark::State& state)
{
    // Declared before the fake and the link so that it is destroyed after both, which work on its
    // two ends.
    korvan::gas::testing::PtyPair pty;
    korvan::gas::testing::FakeBootloader fake(pty.Master(), kPages, kBootLineBytesPerSecond);
    auto link = std::make_shared<korvan::gas::RawUARTDataTransceiver>(pty.SlavePath(), kesto::UartBaudrate::Baud115200,
                                                                      1, std::nullopt);
    link->SetTimeout(150);
    korvan::gas::SimpleHeadUpdateController update(std::make_shared<korvan::gas::SimpleHeadBootCommands>(link));
    std::vector<std::uint8_t> image(kPages * korvan::gas::SimpleHeadUpdateController::kPageSize);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i * 13);
    }
    update.AcceptImage(image, std::nullopt);
    double seconds = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::size_t before = fake.BytesExchanged();
        const auto start = std::chrono::steady_clock::now();
        bool ok = true;
        // The test sees the old value and the body the decremented one: page runs from 15 down to
        // 0, and the unsigned counter is not used once it wraps. A failed page ends the loop.
        for (unsigned page = kPages; page-- > 0 && ok;) {
            const auto data = update.GetImagePage(page);
            // The page is read back only if its write succeeded, and must equal what was sent.
            ok = update.WritePage(*data, page) && update.ReadPage(page) == data;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bytes += fake.BytesExchanged() - before;
        if (!ok) {
            state.SkipWithError("page did not verify");
            // SkipWithError does not leave the loop by itself, so the break is needed.
            break;
        }
    }
    // Time the line alone would need: 52,364 bytes, for example, give about 10 s.
    const double bound = static_cast<double>(bytes) / kBootLineBytesPerSecond;
    state.counters["seconds"] = seconds / static_cast<double>(state.iterations());
    state.counters["line_bound_seconds"] = bound / static_cast<double>(state.iterations());
    state.counters["bytes_exchanged"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HeadFirmware16PagesWriteAndReadBack)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
