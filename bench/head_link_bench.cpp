// A 64000-byte head message each way over pseudo-terminals, with a relay that
// holds both directions to the head line's 115200 8N1 (11520 bytes/s). Reported
// as payload bytes per second and as a ratio to that line rate.
#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "gas/testing/PtyHead.h"
#include "kesto-simplehead/comm/Transport.h"
#include "korvan-logic/gas/RawDataTransceivers.h"

namespace {

using korvan::gas::testing::FdTransceiver;
using korvan::gas::testing::PtyPair;

constexpr double kLineBytesPerSecond = 11520.0;

// Copies bytes from one descriptor to another no faster than the line rate:
// each byte is due one byte time after the previous one (or after it arrived,
// when the line was idle), and all bytes that are due go out together, so a
// late wake-up does not slow the line down.
void Relay(int from, int to, const std::atomic<bool>& stop)
{
    using Clock = std::chrono::steady_clock;
    const auto byteTime =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kLineBytesPerSecond));
    auto lineFree = Clock::now();
    char buffer[256];
    while (!stop) {
        struct pollfd in {from, POLLIN, 0};
        if (::poll(&in, 1, 20) <= 0) {
            continue;
        }
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got <= 0) {
            continue;
        }
        const auto arrived = Clock::now();
        std::vector<Clock::time_point> due(static_cast<std::size_t>(got));
        for (auto& time : due) {
            lineFree = std::max(lineFree, arrived) + byteTime;
            time = lineFree;
        }
        std::size_t sent = 0;
        while (sent < due.size()) {
            std::this_thread::sleep_until(due[sent]);
            const auto now = Clock::now();
            std::size_t end = sent;
            while (end < due.size() && due[end] <= now) {
                ++end;
            }
            while (sent < end) {
                const ssize_t written = ::write(to, buffer + sent, end - sent);
                if (written > 0) {
                    sent += static_cast<std::size_t>(written);
                }
            }
        }
    }
}

void BM_HeadMessage64000OverPacedLine(benchmark::State& state)
{
    const bool toHead = state.range(0) == 0;
    PtyPair instrumentSide;
    PtyPair headSide;
    std::atomic<bool> stop{false};
    std::thread up(Relay, instrumentSide.Master(), headSide.Master(), std::cref(stop));
    std::thread down(Relay, headSide.Master(), instrumentSide.Master(), std::cref(stop));

    auto app = std::make_shared<korvan::gas::RawUARTDataTransceiver>(
        instrumentSide.SlavePath(), kesto::UartBaudrate::Baud115200, 1, std::nullopt);
    app->SetTimeout(500);
    kesto::Transport appTransport(std::make_shared<kesto::DataLink>(app, 8));
    const int headFd = ::open(headSide.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    auto headRaw = std::make_shared<FdTransceiver>(headFd, 500);
    kesto::Transport headTransport(std::make_shared<kesto::DataLink>(headRaw, 8));

    const std::string message(64000, '\x5A');
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bool ok = false;
        if (toHead) {
            auto head = std::async(std::launch::async, [&] {
                std::string received;
                return headTransport.ReceiveOverTransport(&received) == kesto::comm::kSuccess && received == message;
            });
            appTransport.SendOverTransport(message);
            ok = head.get();
        } else {
            auto head = std::async(std::launch::async, [&] { return headTransport.SendOverTransport(message); });
            std::string received;
            ok = appTransport.ReceiveOverTransport(&received) == kesto::comm::kSuccess && received == message;
            head.get();
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok) {
            state.SkipWithError("message did not arrive intact");
            break;
        }
    }
    const double bytesPerSecond = static_cast<double>(message.size()) * static_cast<double>(state.iterations()) / seconds;
    state.counters["payload_bytes_per_s"] = bytesPerSecond;
    state.counters["ratio_to_line_rate"] = bytesPerSecond / kLineBytesPerSecond;
    stop = true;
    up.join();
    down.join();
    ::close(headFd);
}
BENCHMARK(BM_HeadMessage64000OverPacedLine)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
