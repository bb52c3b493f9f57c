// The head update state's step machine writing a 64 KiB image (32 pages)
// through the fake boot loader over a pty, paced at 57600 8E1 (5236 bytes/s).
// Every tick runs its boot-loader exchange synchronously, so the time of one
// tick is how long the main loop stalls for it. Reported: the mean stall of an
// erase, a write and a verify tick, the write and verify stalls as ratios to
// the erase stall of the same run, and the time of the whole update.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "gas/testing/FakeBootloader.h"
#include "gas/testing/NullSimpleHeadController.h"
#include "kesto-utils/GlibMainloop.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainSimpleHeadInitialization.h"
#include "korvan-logic/core/states/SimpleHeadInitializationStates/AppStateSimpleHeadUpdate.h"
#include "korvan-logic/gas/RawDataTransceivers.h"

namespace {

namespace fs = std::filesystem;
using korvan::core::AppStateSimpleHeadUpdate;

constexpr double kBootLineBytesPerSecond = 57600.0 / 11.0;
constexpr unsigned kPages = 32;

// Stands in for the head controller: it hands out a prepared link and keeps the power callback, so
// that the benchmark decides when the head reports its boot loader.
class BenchHead : public korvan::gas::testing::NullSimpleHeadController {
public:
    // The callback is stored, not called; the caller sees no state change until the benchmark
    // invokes held.
    std::shared_ptr<kesto::IRawDataTransceiver> SwitchToBootloader(korvan::PowerStateCallback callback) override
    {
        held = std::move(callback);
        return link;
    }
    std::shared_ptr<kesto::IRawDataTransceiver> link;
    korvan::PowerStateCallback held;
};

class ScratchDirectory {
public:
    ScratchDirectory()
    {
        // mkdtemp needs the six trailing X characters and overwrites them in place, hence a
        // mutable string that holds the final name afterwards.
        std::string pattern = (fs::temp_directory_path() / "head-update-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~ScratchDirectory()
    {
        // The error_code overload reports a failed removal here instead of throwing from the
        // destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

void BM_HeadUpdateStateTickStall64KiB(benchmark::State& state)
{
    ScratchDirectory scratch;
    for (const char* sub : {"config", "res", "tmp"}) {
        fs::create_directories(scratch.path / sub);
    }
    {
        // The enclosing block closes this stream, so the image is flushed to disk before anything
        // reads it.
        std::ofstream image(scratch.path / "res" / "head-fw.bin", std::ios::binary);
        for (std::size_t i = 0; i < kPages * AppStateSimpleHeadUpdate::kPageSize; ++i) {
            // The value is cut to one byte: index 0 gives 1, index 20 gives 261, stored as 5. The
            // flash check at the end repeats this formula, so both must change together.
            image.put(static_cast<char>(i * 13 + 1));
        }
        std::ofstream(scratch.path / "res" / AppStateSimpleHeadUpdate::kUpdateDataFile) << R"({"name": "head-fw.bin"})";
    }
    auto locator = std::make_shared<korvan::FileLocator>(korvan::FileLocator::Paths{
        (scratch.path / "config").string(), (scratch.path / "tmp").string(), "/usr/share/locale"});
    locator->AddResourcePath((scratch.path / "res").string());

    korvan::gas::testing::PtyPair pty;
    // The fake gets one page more than the image fills; only the first kPages are compared
    // afterwards.
    korvan::gas::testing::FakeBootloader fake(pty.Master(), kPages + 1, kBootLineBytesPerSecond);
    // Kept as BenchHead because link and held are still needed after the controller has been
    // handed to the components.
    auto head = std::make_shared<BenchHead>();
    head->link = std::make_shared<korvan::gas::RawUARTDataTransceiver>(pty.SlavePath(), kesto::UartBaudrate::Baud115200,
                                                                       1, std::nullopt);

    korvan::core::AppComponents::Members members;
    members.mainloop = std::make_shared<kesto::glib::Mainloop>();
    members.simpleHeadController = head;
    members.fileRepository = std::make_shared<korvan::FileRepository>(locator, nullptr, nullptr);
    auto components = std::make_shared<korvan::core::AppComponents>(std::move(members));

    double erase = 0;
    double write = 0;
    double verify = 0;
    double total = 0;
    for (auto _ : state) {
        // Each iteration gets a new domain and state. The state holds a pointer to the domain and
        // is declared after it, so it is destroyed first.
        korvan::core::StateDomainSimpleHeadInitialization domain(components, nullptr, true);
        AppStateSimpleHeadUpdate update(components, &domain);
        update.OnEnter();
        // Relies on OnEnter having gone through SwitchToBootloader, which fills held. Reporting
        // the boot loader here takes the place of a real power change, before the first tick is
        // timed.
        head->held(korvan::SimpleHeadPowerStateId::Bootloader);
        // Ticks: start, version, one erase per page, then write, verify and
        // "verified" for each page.
        const auto start = std::chrono::steady_clock::now();
        bool running = true;
        for (unsigned tick = 0; running; ++tick) {
            const auto before = std::chrono::steady_clock::now();
            running = update.TryUpdate();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
            // With 32 pages, ticks 0 and 1 fall into no sum, 2 to 33 are erases, and the page
            // cycles begin at 34. A change to the order of steps in the state has to be followed
            // here, or times land in the wrong sum.
            if (tick >= 2 && tick < 2 + kPages) {
                erase += seconds;
            } else if (tick >= 2 + kPages) {
                // Tick 34 gives phase 0 (write), 35 phase 1 (verify), 36 phase 2, which is left
                // out of the sums, and 37 is the next page's write.
                const unsigned phase = (tick - 2 - kPages) % 3;
                if (phase == 0) {
                    write += seconds;
                } else if (phase == 1) {
                    verify += seconds;
                }
            }
        }
        // Covers the whole loop, including the ticks that none of the three sums takes.
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const auto flash = fake.Flash();
    bool written = true;
    for (std::size_t i = 0; i < kPages * AppStateSimpleHeadUpdate::kPageSize; ++i) {
        // Once a byte differs, written stays false and the remaining bytes are no longer compared.
        written = written && flash[i] == static_cast<std::uint8_t>(i * 13 + 1);
    }
    if (!written) {
        state.SkipWithError("image not in flash");
    }
    const double runs = static_cast<double>(state.iterations());
    // Each kind of tick comes once per page, so one divisor serves all three means: an erase sum
    // of 3.2 s over one run of 32 pages is 0.1 s a tick.
    const double pages = runs * kPages;
    state.counters["erase_tick_s"] = erase / pages;
    state.counters["write_tick_s"] = write / pages;
    state.counters["verify_tick_s"] = verify / pages;
    state.counters["write_to_erase"] = write / erase;
    state.counters["verify_to_erase"] = verify / erase;
    state.counters["update_s"] = total / runs;
}
BENCHMARK(BM_HeadUpdateStateTickStall64KiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
