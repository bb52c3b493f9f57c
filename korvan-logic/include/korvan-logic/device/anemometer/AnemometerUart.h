#pragma once

#include <termios.h>

#include <optional>
#include <string>

#include "kesto-hal/IComm.h"

namespace korvan {

// The anemometer's USB serial port: raw 8N1, opened at 1200 baud with a read
// time-out of one second. Used by one thread at a time (the link's port
// thread); every call blocks on its system call.
class AnemometerUart : public kesto::IUart {
public:
    explicit AnemometerUart(const std::string& devicePath);
    ~AnemometerUart() override;
    AnemometerUart(const AnemometerUart&) = delete;
    AnemometerUart& operator=(const AnemometerUart&) = delete;

    // Opens the device; a device that cannot be set up is closed again.
    bool Open() override;
    bool IsOpen() override { return isOpen_; }
    // Restores the attributes found at opening and closes the device.
    bool Close() override;
    // Reads pieces until one ends with a line feed; no value when a read fails or
    // one read time-out passes without a byte (the bytes so far are dropped).
    std::optional<std::vector<uint8_t>> Read(size_t count) const override;
    // Drops unread input, then writes every byte (retrying short writes).
    bool Write(const std::vector<uint8_t>& bytes) override;
    int GetFileDescriptor() override { return fileDescriptor_; }

    bool Exists() override;
    // Rates outside the supported list fall back to 38400.
    bool SetBaudrate(kesto::UartBaudrate rate) override;
    // Read time-out in tenths of a second (below 25.6 s).
    bool SetTimeout(kesto::Duration timeout) override;
    bool SetParityBit(kesto::UartParityBit parity) override;
    std::optional<kesto::UartBaudrate> GetBaudrate() override;
    std::optional<kesto::UartParityBit> GetParityBit() override;

    const std::string& GetDevicePath() const { return devicePath_; }

private:
    bool isOpen_ = false;
    std::string devicePath_;
    int fileDescriptor_ = -1;
    termios savedAttributes_{};
    termios attributes_{};
};

}  // namespace korvan
