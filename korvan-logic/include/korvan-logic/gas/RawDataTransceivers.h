#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kesto-hal/IGpio.h"
#include "kesto-hal/SimpleHeadUart.h"
#include "kesto-simplehead/IRawDataTransceiver.h"

struct sockaddr_in;

namespace korvan::gas {

class IRawUartDataTransceiver : public kesto::IRawDataTransceiver {};

// The head's serial line, optionally tracing every byte with a time stamp.
class RawUARTDataTransceiver : public IRawUartDataTransceiver {
public:
    RawUARTDataTransceiver(const std::string& device, kesto::UartBaudrate baudrate, unsigned maxReadAttempts,
                           std::optional<std::string> traceFile);

    bool Write(const std::string& bytes) override;
    bool Write(std::uint8_t byte) override;
    bool Write(const std::vector<std::uint8_t>& bytes) override;
    std::string Read(std::size_t n) override;
    // Waits until n bytes arrived or the line stayed silent for the time-out.
    std::vector<std::uint8_t> ReadBytes(std::size_t n) override;
    bool SetTimeout(unsigned milliseconds) override;
    unsigned GetTimeout() override { return timeout_; }
    bool SetBaudrate(kesto::UartBaudrate rate) override;
    bool SetParityBit(kesto::UartParityBit parity) override;
    std::optional<kesto::UartBaudrate> GetBaudrate() override;
    std::optional<kesto::UartParityBit> GetParityBit() override;
    bool Flush() override { return true; }
    int GetFileDescriptor() override;

private:
    void Trace(const std::string& line);
    void TraceBytes(const char* direction, std::size_t count, const std::uint8_t* bytes, std::size_t size);

    std::string device_;
    kesto::UartBaudrate baudrate_;
    std::shared_ptr<kesto::SimpleHeadUart> uart_;
    unsigned timeout_ = 0;
    std::optional<std::ofstream> trace_;
};

// The head behind its TCP gateway, which relays the serial line (command 0x04)
// and serves the head's GPIO lines. Must be owned by a shared_ptr.
class RawGatewayDataTransceiver : public IRawUartDataTransceiver,
                                  public kesto::IGpioController,
                                  public std::enable_shared_from_this<RawGatewayDataTransceiver> {
public:
    RawGatewayDataTransceiver(const std::string& address, std::size_t port);
    ~RawGatewayDataTransceiver() override;
    RawGatewayDataTransceiver(const RawGatewayDataTransceiver&) = delete;
    RawGatewayDataTransceiver& operator=(const RawGatewayDataTransceiver&) = delete;

    bool Write(const std::string& bytes) override;
    bool Write(std::uint8_t byte) override;
    bool Write(const std::vector<std::uint8_t>& bytes) override;
    // Waits until n bytes arrived or the gateway stayed silent for the time-out.
    std::string Read(std::size_t n) override;
    std::vector<std::uint8_t> ReadBytes(std::size_t n) override;
    bool SetTimeout(unsigned milliseconds) override;
    unsigned GetTimeout() override { return timeout_; }
    bool SetBaudrate(kesto::UartBaudrate rate) override;
    bool SetParityBit(kesto::UartParityBit parity) override;
    std::optional<kesto::UartBaudrate> GetBaudrate() override;
    std::optional<kesto::UartParityBit> GetParityBit() override;
    bool Flush() override;
    int GetFileDescriptor() override { return socket_; }
    std::shared_ptr<kesto::IGpio> GenerateGpio(unsigned chip, unsigned line) override;

    // Longest wait for the gateway to accept the connection.
    static constexpr int kConnectTimeoutMilliseconds = 2000;

    // One request: the command byte and its data in one send.
    bool SendRequest(std::uint8_t command, const std::string& data);
    // One request and its reply of up to n bytes, which no other reader of the
    // stream can take in between; nothing when it was not sent.
    std::optional<std::string> Transact(std::uint8_t command, const std::string& data, std::size_t n);

private:
    bool Connect(const struct sockaddr_in& peer);
    std::string ReadHeld(std::size_t n, bool untilDeadline);

    std::string address_;
    std::size_t port_;
    int socket_ = -1;
    unsigned timeout_ = 0;
    // Held for each request and each take from the stream.
    std::recursive_mutex io_;
};

// One head line behind the gateway.
class RawGatewayGpio : public kesto::IGpio {
public:
    RawGatewayGpio(std::shared_ptr<RawGatewayDataTransceiver> transceiver, unsigned chip, unsigned line);

    bool SetToInput() override;
    bool SetToOutput(bool initial) override;
    bool SetGpio(bool level) override;
    bool GetGpio(bool* level) override;
    std::optional<bool> GetGpio() override;

private:
    std::optional<std::uint8_t> Request(std::uint8_t command, std::uint8_t value);

    std::shared_ptr<RawGatewayDataTransceiver> transceiver_;
    unsigned chip_;
    unsigned line_;
};

}  // namespace korvan::gas
