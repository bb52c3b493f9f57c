#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kesto-hal/IComm.h"

namespace kesto {

// The byte link to the sampling head, without framing: the serial line or the
// head's TCP gateway. Reads wait through at most the time-out of silence.
class IRawDataTransceiver {
public:
    virtual ~IRawDataTransceiver() = default;

    virtual bool Write(const std::string& bytes) = 0;
    virtual bool Write(std::uint8_t byte) = 0;
    // The bytes that arrived, at most n; fewer (or none) when the line went quiet.
    virtual std::string Read(std::size_t n) = 0;
    // Milliseconds of silence a read waits through.
    virtual bool SetTimeout(unsigned milliseconds) = 0;
    virtual bool SetBaudrate(UartBaudrate rate) = 0;
    virtual bool SetParityBit(UartParityBit parity) = 0;
    virtual std::optional<UartBaudrate> GetBaudrate() = 0;
    virtual std::optional<UartParityBit> GetParityBit() = 0;
    virtual bool Write(const std::vector<std::uint8_t>& bytes) = 0;
    virtual std::vector<std::uint8_t> ReadBytes(std::size_t n) = 0;
    virtual unsigned GetTimeout() = 0;
    virtual bool Flush() = 0;
    // Readable when bytes arrive, for a main-loop watch; -1 when there is none.
    virtual int GetFileDescriptor() = 0;

    using Clock = std::chrono::steady_clock;
    // A point after which every read returns nothing at once, so that a line
    // trickling bytes cannot stretch a wait past the time its caller allows; none
    // by default. Another thread may move it to end a read early.
    void SetReadDeadline(std::optional<Clock::time_point> deadline)
    {
        readDeadline_ = deadline ? deadline->time_since_epoch().count() : kNoDeadline;
    }
    std::optional<Clock::time_point> GetReadDeadline() const
    {
        const Clock::rep value = readDeadline_;
        if (value == kNoDeadline) {
            return std::nullopt;
        }
        return Clock::time_point(Clock::duration(value));
    }

protected:
    bool IsPastReadDeadline() const
    {
        const auto deadline = GetReadDeadline();
        return deadline && Clock::now() >= *deadline;
    }
    // Milliseconds a wait may last: limit, or less when the deadline comes first.
    int MillisecondsLeft(int limit) const
    {
        const auto deadline = GetReadDeadline();
        if (!deadline) {
            return limit;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, limit));
    }

private:
    static constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();
    std::atomic<Clock::rep> readDeadline_{kNoDeadline};
};

}  // namespace kesto
