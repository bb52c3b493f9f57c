#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto-simplehead/IRawDataTransceiver.h"

namespace korvan::gas {

// The commands of the head microcontroller's serial boot loader that a firmware
// update needs.
class ISimpleHeadBootCommands {
public:
    virtual ~ISimpleHeadBootCommands() = default;
    virtual bool Init() = 0;
    virtual bool WriteUnprotect() = 0;
    // The boot loader's protocol version, "3.1" for 0x31.
    virtual std::optional<std::string> Get() = 0;
    // One page; 255 erases the whole flash.
    virtual bool ExtendedErase(std::uint8_t page) = 0;
    virtual std::optional<std::vector<std::uint8_t>> ReadMemory(std::uint32_t address, std::size_t length) = 0;
    virtual bool WriteMemory(const std::vector<std::uint8_t>& data, std::uint32_t address) = 0;
};

// Speaks to the boot loader over the head's raw link. Switches the link to
// 57600 baud, even parity and 500 ms waits for its lifetime and puts the
// message settings back when it goes.
class SimpleHeadBootCommands : public ISimpleHeadBootCommands {
public:
    enum class Command : std::uint8_t {
        Get = 0x00,
        ReadMemory = 0x11,
        WriteMemory = 0x31,
        ExtendedErase = 0x44,
        WriteUnprotect = 0x73,
    };
    static constexpr std::uint8_t kInit = 0x7F;
    static constexpr std::uint8_t kAck = 0x79;
    static constexpr std::uint8_t kNack = 0x1F;
    static constexpr unsigned kTimeoutMilliseconds = 500;

    explicit SimpleHeadBootCommands(std::shared_ptr<kesto::IRawDataTransceiver> transceiver);
    ~SimpleHeadBootCommands() override;
    SimpleHeadBootCommands(const SimpleHeadBootCommands&) = delete;
    SimpleHeadBootCommands& operator=(const SimpleHeadBootCommands&) = delete;

    bool Init() override;
    bool WriteUnprotect() override;
    std::optional<std::string> Get() override;
    bool ExtendedErase(std::uint8_t page) override;
    std::optional<std::vector<std::uint8_t>> ReadMemory(std::uint32_t address, std::size_t length) override;
    bool WriteMemory(const std::vector<std::uint8_t>& data, std::uint32_t address) override;

private:
    bool SendCommand(Command command);
    bool HasAcknowledgeReceived();
    bool HasAckOrNackReceived();
    bool SendAddress(std::uint32_t address);

    std::shared_ptr<kesto::IRawDataTransceiver> transceiver_;
    kesto::UartBaudrate savedBaudrate_;
    kesto::UartParityBit savedParity_;
    unsigned savedTimeout_;
};

}  // namespace korvan::gas
