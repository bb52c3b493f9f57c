#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <sigc++/sigc++.h>

#include "kesto-hal/IComm.h"
#include "kesto-utils/ErrorCode.h"
#include "korvan-logic/device/anemometer/IAnemometerCommunication.h"

namespace korvan {
namespace report {
class IAudittrailWriter;
}

// The anemometer over its serial port. Construction switches the anemometer and
// the port from 1200 to 230400 baud; each SendMessage then writes one request
// and blocks until its reply (ending in "}" CR LF) is complete, handing the reply
// to the callback before it returns. Failures are logged, audited and passed to
// the error slot.
class AnemometerSerialCommunication : public IAnemometerCommunication {
public:
    static constexpr auto kUnableToConfigure = static_cast<kesto::ErrorCode>(-74239);
    static constexpr auto kResponseTimedOut = static_cast<kesto::ErrorCode>(-74426);
    // A reply must be complete within this time and size, whatever the device sends.
    static constexpr std::chrono::milliseconds kReplyDeadline{3000};
    static constexpr std::size_t kMaxReplySize = 1024;

    AnemometerSerialCommunication(std::shared_ptr<kesto::IUart> uart,
                                  std::shared_ptr<report::IAudittrailWriter> writer,
                                  sigc::slot<void(kesto::ErrorCode)> errorSlot);
    ~AnemometerSerialCommunication() override;
    AnemometerSerialCommunication(const AnemometerSerialCommunication&) = delete;
    AnemometerSerialCommunication& operator=(const AnemometerSerialCommunication&) = delete;

    bool SendMessage(const std::string& message) override;
    void SetMessageReceivedCallback(sigc::slot<void(std::string)> callback) override;
    // True once both sides run at 230400 baud.
    bool IsInitialized() const { return initialized_; }

    bool Write(const std::string& message);
    bool Read(std::string* reply);
    bool SendBaudrateCommand(kesto::UartBaudrate rate);

private:
    // Logs text, then reports it.
    void Fail(kesto::ErrorCode code, const std::string& text);
    // The audit entry with text as parameter, and the error slot.
    void Report(kesto::ErrorCode code, const std::string& text);

    std::shared_ptr<kesto::IUart> uart_;
    sigc::slot<void(std::string)> callback_;
    std::shared_ptr<report::IAudittrailWriter> writer_;
    sigc::slot<void(kesto::ErrorCode)> errorSlot_;
    bool initialized_ = false;
};

}  // namespace korvan
