#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace kesto {

// The byte link beneath the head protocol's data link: sends a frame's bytes and
// reads what arrives within the read time-out.
class IRawDataTransceiver {
public:
    virtual ~IRawDataTransceiver() = default;
    virtual bool Send(const std::vector<std::uint8_t>& bytes) = 0;
    // What arrived within the time-out; none when the link failed.
    virtual std::optional<std::vector<std::uint8_t>> Receive() = 0;
    virtual void SetTimeout(std::chrono::milliseconds timeout) = 0;
};

}  // namespace kesto
