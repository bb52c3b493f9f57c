#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto-hal/GpioFake.h"
#include "kesto-hal/IGpio.h"
#include "kesto-simplehead/IRawDataTransceiver.h"

namespace korvan::gas {

// The head's serial line. Stand-in until the head link is built: keeps its
// parameters and never opens the device, so nothing is sent or received.
class RawUARTDataTransceiver : public kesto::IRawDataTransceiver {
public:
    RawUARTDataTransceiver(std::string devicePath, unsigned baudRate, unsigned maxReadAttempts,
                           std::optional<std::string> traceFile) :
        devicePath_(std::move(devicePath)),
        baudRate_(baudRate),
        maxReadAttempts_(maxReadAttempts),
        traceFile_(std::move(traceFile))
    {
    }

    bool Send(const std::vector<std::uint8_t>&) override { return false; }
    std::optional<std::vector<std::uint8_t>> Receive() override { return std::nullopt; }
    void SetTimeout(std::chrono::milliseconds timeout) override { timeout_ = timeout; }

    const std::string& GetDevicePath() const { return devicePath_; }
    unsigned GetBaudRate() const { return baudRate_; }
    unsigned GetMaxReadAttempts() const { return maxReadAttempts_; }
    std::chrono::milliseconds GetTimeout() const { return timeout_; }

private:
    std::string devicePath_;
    unsigned baudRate_;
    unsigned maxReadAttempts_;
    std::optional<std::string> traceFile_;
    std::chrono::milliseconds timeout_{0};
};

// The head reached through its TCP gateway, which also switches the head's lines.
// Stand-in until the head link is built: connects nowhere; its lines are
// simulated.
class RawGatewayDataTransceiver : public kesto::IRawDataTransceiver,
                                  public kesto::IGpioController,
                                  public std::enable_shared_from_this<RawGatewayDataTransceiver> {
public:
    RawGatewayDataTransceiver(std::string address, unsigned port) : address_(std::move(address)), port_(port) {}

    bool Send(const std::vector<std::uint8_t>&) override { return false; }
    std::optional<std::vector<std::uint8_t>> Receive() override { return std::nullopt; }
    void SetTimeout(std::chrono::milliseconds timeout) override { timeout_ = timeout; }
    std::shared_ptr<kesto::IGpio> GenerateGpio(unsigned chip, unsigned line) override
    {
        return kesto::GpioControllerFake::CreateGpio(chip, line);
    }

    const std::string& GetAddress() const { return address_; }
    unsigned GetPort() const { return port_; }
    std::chrono::milliseconds GetTimeout() const { return timeout_; }

private:
    std::string address_;
    unsigned port_;
    std::chrono::milliseconds timeout_{0};
};

}  // namespace korvan::gas
