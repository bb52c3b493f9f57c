#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kesto-utils/Types.h"

namespace kesto {

// A byte link over one operating-system file descriptor.
class IComm {
public:
    virtual ~IComm() = default;

    // Opens the link; true when it is open afterwards.
    virtual bool Open() = 0;
    virtual bool IsOpen() = 0;
    virtual bool Close() = 0;
    // One read of at most count bytes; no value on error.
    virtual std::optional<std::vector<uint8_t>> Read(size_t count) const = 0;
    // Writes all bytes; false when not all of them went out.
    virtual bool Write(const std::vector<uint8_t>& bytes) = 0;
    // The descriptor, for a main-loop watch.
    virtual int GetFileDescriptor() = 0;
};

// One device on an I2C bus.
class II2C : public IComm {};

// Line speeds in bits per second.
enum class UartBaudrate : int {
    Baud1200 = 1200,
    Baud9600 = 9600,
    Baud38400 = 38400,
    Baud57600 = 57600,
    Baud115200 = 115200,
    Baud230400 = 230400,
    Baud576000 = 576000,
    Baud921600 = 921600,
};

enum class UartParityBit : int {
    None = 0,
    Odd = 1,
    Even = 2,
};

// A serial port.
class IUart : public IComm {
public:
    // Whether the device path names a serial port.
    virtual bool Exists() = 0;
    virtual bool SetBaudrate(UartBaudrate rate) = 0;
    // Read time-out, stored in tenths of a second.
    virtual bool SetTimeout(Duration timeout) = 0;
    virtual bool SetParityBit(UartParityBit parity) = 0;
    virtual std::optional<UartBaudrate> GetBaudrate() = 0;
    virtual std::optional<UartParityBit> GetParityBit() = 0;
};

}  // namespace kesto
