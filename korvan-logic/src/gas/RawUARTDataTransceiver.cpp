/*
 * Moves bytes over a serial port for a device and can log the traffic to a file. The write
 * overloads meet in the vector one and the string read goes through ReadBytes, so with tracing on
 * each transfer leaves one line. Reading gathers bytes until the wanted count is there, the line
 * has been silent for the time-out, or the read deadline has passed. Construction opens the trace,
 * then the port, then sets the rate.
 */
#include <poll.h>

#include <cstdio>
#include <ctime>

#include "korvan-logic/gas/RawDataTransceivers.h"

namespace korvan::gas {
namespace {

// Monotonic time does not jump when the wall clock is set, so differences between trace lines stay
// meaningful. Nanoseconds are cut to milliseconds: 12 s and 34567890 ns give "12.034".
std::string TimeStamp()
{
    struct timespec now {};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return "(time?)";
    }
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%lld.%03ld", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000000);
    return buffer;
}

}  // namespace

RawUARTDataTransceiver::RawUARTDataTransceiver(const std::string& device, kesto::UartBaudrate baudrate,
                                               unsigned maxReadAttempts, std::optional<std::string> traceFile) :
    device_(device),
    baudrate_(baudrate),
    uart_(std::make_shared<kesto::SimpleHeadUart>(device, static_cast<int>(maxReadAttempts)))
{
    // The trace is opened before the port so that the first rate change below is already recorded;
    // an earlier file of the same name is emptied.
    if (traceFile) {
        trace_.emplace(*traceFile, std::ios::out | std::ios::trunc);
    }
    uart_->Open();
    SetBaudrate(baudrate_);
}

void RawUARTDataTransceiver::Trace(const std::string& line)
{
    if (trace_) {
        *trace_ << TimeStamp() << " - " << line << std::endl;
    }
}

// The count in brackets and the bytes listed can differ: a read passes the number asked for, so a
// request for 10 answered by 4 bytes shows "RX (10):" and four values.
void RawUARTDataTransceiver::TraceBytes(const char* direction, std::size_t count, const std::uint8_t* bytes,
                                        std::size_t size)
{
    if (!trace_) {
        return;
    }
    std::string line = std::string(direction) + " (" + std::to_string(count) + "):";
    char hex[8];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(hex, sizeof hex, " 0x%02x", bytes[i]);
        line += hex;
    }
    Trace(line);
}

bool RawUARTDataTransceiver::Write(const std::vector<std::uint8_t>& bytes)
{
    // Traced before sending, so the line shows what was attempted even when the write fails.
    TraceBytes("TX", bytes.size(), bytes.data(), bytes.size());
    return uart_->Write(bytes);
}

bool RawUARTDataTransceiver::Write(const std::string& bytes)
{
    return Write(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

bool RawUARTDataTransceiver::Write(std::uint8_t byte)
{
    return Write(std::vector<std::uint8_t>{byte});
}

std::vector<std::uint8_t> RawUARTDataTransceiver::ReadBytes(std::size_t n)
{
    std::vector<std::uint8_t> held;
    if (n == 0 || IsPastReadDeadline()) {
        TraceBytes("RX", n, held.data(), 0);
        return held;
    }
    // One read before the loop collects what is already there, even with a time-out of 0, when the
    // loop body would not run at all.
    if (auto first = uart_->Read(n)) {
        held = std::move(*first);
    }
    // Each poll waits at most a millisecond for the line; the count starts over
    // whenever bytes arrive, so the time-out is the longest silence endured.
    unsigned polls = timeout_;
    const int fd = uart_->GetFileDescriptor();
    while (held.size() < n && polls > 0 && !IsPastReadDeadline()) {
        struct pollfd waitFor {fd, POLLIN, 0};
        // A negative descriptor skips the poll and merely uses up the count, so the loop still
        // ends.
        if (fd < 0 || ::poll(&waitFor, 1, 1) <= 0) {
            --polls;
            continue;
        }
        auto more = uart_->Read(n - held.size());
        if (more && !more->empty()) {
            held.insert(held.end(), more->begin(), more->end());
            polls = timeout_;
        } else {
            // Readable without data: the far end hung up. Wait out the poll so a
            // dead line still takes its time-out rather than spinning.
            struct timespec pause {0, 1000000};
            ::nanosleep(&pause, nullptr);
            --polls;
        }
    }
    TraceBytes("RX", n, held.data(), held.size());
    return held;
}

std::string RawUARTDataTransceiver::Read(std::size_t n)
{
    const auto bytes = ReadBytes(n);
    return {bytes.begin(), bytes.end()};
}

bool RawUARTDataTransceiver::SetTimeout(unsigned milliseconds)
{
    timeout_ = milliseconds;
    Trace("SET timeout to " + std::to_string(milliseconds));
    return true;
}

bool RawUARTDataTransceiver::SetBaudrate(kesto::UartBaudrate rate)
{
    Trace("SET baudrate to " + std::to_string(static_cast<int>(rate)));
    return uart_->SetBaudrate(rate);
}

bool RawUARTDataTransceiver::SetParityBit(kesto::UartParityBit parity)
{
    Trace("SET parity to " + std::to_string(static_cast<int>(parity)));
    return uart_->SetParityBit(parity);
}

std::optional<kesto::UartBaudrate> RawUARTDataTransceiver::GetBaudrate()
{
    return uart_->GetBaudrate();
}

std::optional<kesto::UartParityBit> RawUARTDataTransceiver::GetParityBit()
{
    return uart_->GetParityBit();
}

int RawUARTDataTransceiver::GetFileDescriptor()
{
    return uart_->GetFileDescriptor();
}

}  // namespace korvan::gas
