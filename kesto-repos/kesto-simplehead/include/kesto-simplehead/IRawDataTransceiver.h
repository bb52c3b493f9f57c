#pragma once

#include <cstddef>
#include <cstdint>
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
};

}  // namespace kesto
