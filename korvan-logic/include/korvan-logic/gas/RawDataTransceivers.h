#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kesto-hal/IGpio.h"
#include "kesto-hal/SimpleHeadUart.h"
#include "kesto-simplehead/IRawDataTransceiver.h"
#include "kesto-utils/RefusalLog.h"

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
//
// The serial bytes are read and written by the head link's own thread. The GPIO
// lines are switched and read by the main loop's power state machine, so their
// requests go to a thread of the gateway's own: a gateway that is silent or
// trickles costs that thread its time-out, never the caller.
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
    // stream can take in between; nothing when it was not sent. Waits at most the
    // time-out in all, however the reply trickles.
    std::optional<std::string> Transact(std::uint8_t command, const std::string& data, std::size_t n);

    // Queues a one-byte-reply request to run on the gateway's thread; done gets
    // the reply (nothing when none came). A queued request of the same key that
    // has not started yet is replaced, so that a caller asking faster than the
    // gateway answers never piles up requests. False when there is no gateway.
    using ReplyHandler = std::function<void(std::optional<std::uint8_t>)>;
    bool Queue(const std::string& key, std::uint8_t command, const std::string& data, ReplyHandler done);
    // Whether the gateway answered the last request it was sent.
    bool IsAnswering() const { return answering_; }
    // Waits until every queued request has ended or the time is up; true when idle.
    bool WaitForRequests(std::chrono::milliseconds limit);

    // Longest time Flush discards what the gateway sends.
    static constexpr int kFlushLimitMilliseconds = 2000;

private:
    struct Request {
        std::string key;
        std::uint8_t command;
        std::string data;
        ReplyHandler done;
    };

    bool Connect(const struct sockaddr_in& peer);
    std::string ReadHeld(std::size_t n, bool untilDeadline);
    void RunRequests();

    std::string address_;
    std::size_t port_;
    int socket_ = -1;
    std::atomic<unsigned> timeout_{0};
    // Held for each request and each take from the stream.
    std::recursive_mutex io_;
    kesto::RefusalLog refusals_;

    std::atomic<bool> answering_{false};
    std::mutex requestsMutex_;
    std::condition_variable requestsChanged_;
    std::deque<Request> requests_;
    bool running_ = false;  // a request is under way
    bool stop_ = false;
    std::thread worker_;  // started with the first request
};

// One head line behind the gateway. Its operations never wait on the gateway:
// a switch is queued and answers whether the gateway answered its last request;
// a read is queued and answers with the level of the last read that ended
// (nothing before the first, or when the last one got no reply).
class RawGatewayGpio : public kesto::IGpio {
public:
    RawGatewayGpio(std::shared_ptr<RawGatewayDataTransceiver> transceiver, unsigned chip, unsigned line);

    bool SetToInput() override;
    bool SetToOutput(bool initial) override;
    bool SetGpio(bool level) override;
    bool GetGpio(bool* level) override;
    std::optional<bool> GetGpio() override;

private:
    struct Level {
        std::mutex mutex;
        std::optional<bool> level;
    };
    bool Request(const char* kind, std::uint8_t command, std::uint8_t value,
                 RawGatewayDataTransceiver::ReplyHandler done);

    std::shared_ptr<RawGatewayDataTransceiver> transceiver_;
    unsigned chip_;
    unsigned line_;
    std::shared_ptr<Level> level_ = std::make_shared<Level>();
};

}  // namespace korvan::gas
