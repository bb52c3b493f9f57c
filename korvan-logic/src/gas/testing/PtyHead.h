#pragma once

// Test support: a pseudo-terminal pair whose slave path the instrument's serial
// transceiver opens, and a raw transceiver on the master side through which a
// test plays the sampling head with the same data link and transport.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kesto-simplehead/IRawDataTransceiver.h"

namespace korvan::gas::testing {

class PtyPair {
public:
    PtyPair()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            return;
        }
        slavePath_ = ::ptsname(master_);
        // Held open so that the master never sees a hang-up between the
        // instrument's open and close, and raw before the instrument opens it.
        slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios raw {};
        if (slave_ >= 0 && ::tcgetattr(slave_, &raw) == 0) {
            ::cfmakeraw(&raw);
            ::tcsetattr(slave_, TCSANOW, &raw);
        }
    }
    ~PtyPair()
    {
        if (slave_ >= 0) {
            ::close(slave_);
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool IsOpen() const { return master_ >= 0 && slave_ >= 0; }
    // Drops what the instrument wrote while no head listened: a head that was
    // off hears nothing of it when it comes back, where the pty would keep it all.
    void DropUnheard() { ::tcflush(master_, TCIFLUSH); }
    int Master() const { return master_; }
    const std::string& SlavePath() const { return slavePath_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

// Raw transceiver on a descriptor: reads wait through the time-out of silence.
class FdTransceiver : public kesto::IRawDataTransceiver {
public:
    explicit FdTransceiver(int fd, unsigned timeout = 1000) : fd_(fd), timeout_(timeout) {}

    bool Write(const std::string& bytes) override
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                return false;
            } else {
                struct pollfd out {fd_, POLLOUT, 0};
                ::poll(&out, 1, 100);
            }
        }
        written_ += bytes;
        return true;
    }
    bool Write(std::uint8_t byte) override { return Write(std::string(1, static_cast<char>(byte))); }
    bool Write(const std::vector<std::uint8_t>& bytes) override
    {
        return Write(std::string(bytes.begin(), bytes.end()));
    }
    std::string Read(std::size_t n) override
    {
        std::string held;
        while (held.size() < n && !IsPastReadDeadline()) {
            struct pollfd in {fd_, POLLIN, 0};
            if (::poll(&in, 1, MillisecondsLeft(static_cast<int>(timeout_))) <= 0) {
                break;
            }
            char buffer[512];
            const ssize_t got = ::read(fd_, buffer, std::min(sizeof buffer, n - held.size()));
            if (got <= 0) {
                break;
            }
            held.append(buffer, static_cast<std::size_t>(got));
        }
        read_ += held;
        return held;
    }
    std::vector<std::uint8_t> ReadBytes(std::size_t n) override
    {
        const std::string bytes = Read(n);
        return {bytes.begin(), bytes.end()};
    }
    bool SetTimeout(unsigned milliseconds) override
    {
        timeout_ = milliseconds;
        return true;
    }
    unsigned GetTimeout() override { return timeout_; }
    bool SetBaudrate(kesto::UartBaudrate) override { return true; }
    bool SetParityBit(kesto::UartParityBit) override { return true; }
    std::optional<kesto::UartBaudrate> GetBaudrate() override { return std::nullopt; }
    std::optional<kesto::UartParityBit> GetParityBit() override { return std::nullopt; }
    bool Flush() override { return true; }
    int GetFileDescriptor() override { return fd_; }

    // Everything this side wrote and read so far.
    const std::string& Written() const { return written_; }
    const std::string& ReadSoFar() const { return read_; }

private:
    int fd_;
    unsigned timeout_;
    std::string written_;
    std::string read_;
};

inline std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (!text.empty()) {
            text += ' ';
        }
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

}  // namespace korvan::gas::testing
