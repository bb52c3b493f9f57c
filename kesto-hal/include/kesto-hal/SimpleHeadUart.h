#pragma once

#include <termios.h>

#include <chrono>
#include <string>

#include "kesto-hal/IComm.h"

namespace kesto {

// The sampling head's serial port: a tty in raw mode on a non-blocking descriptor.
// The attributes found at Open are restored at Close.
class SimpleHeadUart : public IUart {
public:
    // How long Write waits for the port to take more bytes before it gives up.
    static constexpr std::chrono::milliseconds kDefaultWriteTimeout{2000};

    SimpleHeadUart(const std::string& device, int readAttempts);
    ~SimpleHeadUart() override;
    SimpleHeadUart(const SimpleHeadUart&) = delete;
    SimpleHeadUart& operator=(const SimpleHeadUart&) = delete;

    bool Open() override;
    bool IsOpen() override;
    bool Close() override;
    // One non-blocking read of at most count bytes; no value when nothing is pending.
    std::optional<std::vector<uint8_t>> Read(size_t count) const override;
    // Writes every byte, waiting for the port while its output buffer is full; false
    // on an error or when the port takes nothing for the write time-out.
    bool Write(const std::vector<uint8_t>& bytes) override;
    int GetFileDescriptor() override;

    bool Exists() override;
    bool SetBaudrate(UartBaudrate rate) override;
    bool SetTimeout(Duration timeout) override;
    bool SetParityBit(UartParityBit parity) override;
    std::optional<UartBaudrate> GetBaudrate() override;
    std::optional<UartParityBit> GetParityBit() override;

    void SetWriteTimeout(std::chrono::milliseconds timeout) { writeTimeout_ = timeout; }
    int GetReadAttempts() const { return readAttempts_; }

private:
    bool Fail();
    bool ApplyWorking(int when);

    bool open_ = false;
    std::string device_;
    int fd_ = -1;
    int readAttempts_;
    struct termios saved_ {};
    struct termios working_ {};
    std::chrono::milliseconds writeTimeout_ = kDefaultWriteTimeout;
};

}  // namespace kesto
