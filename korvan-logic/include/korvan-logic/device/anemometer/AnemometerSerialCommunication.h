#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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

// The anemometer over its serial port. Start switches the anemometer and the
// port from 1200 to 230400 baud; each SendMessage then queues one request.
// The port is served by a thread of the link's own: it writes each request and
// waits for its reply (ending in "}" CR LF) under an overall deadline, so a
// silent or babbling device never holds the main loop. Replies reach the
// callback, and failures are logged, audited and passed to the error slot, on
// the main loop, in the order of the requests. Made, used and destroyed on the
// main loop; destroying it stops its thread and closes the port.
class AnemometerSerialCommunication : public IAnemometerCommunication {
public:
    static constexpr auto kUnableToConfigure = static_cast<kesto::ErrorCode>(-74239);
    static constexpr auto kResponseTimedOut = static_cast<kesto::ErrorCode>(-74426);
    // A reply must begin, and may pause, at most kReadPause; it must be complete
    // within kReplyDeadline and kMaxReplySize, whatever the device sends.
    static constexpr std::chrono::milliseconds kReadPause{1000};
    static constexpr std::chrono::milliseconds kReplyDeadline{3000};
    static constexpr std::size_t kMaxReplySize = 1024;
    // Requests waiting for the port beyond these are refused.
    static constexpr std::size_t kMaxWaitingRequests = 8;

    AnemometerSerialCommunication(std::shared_ptr<kesto::IUart> uart,
                                  std::shared_ptr<report::IAudittrailWriter> writer,
                                  sigc::slot<void(kesto::ErrorCode)> errorSlot);
    ~AnemometerSerialCommunication() override;
    AnemometerSerialCommunication(const AnemometerSerialCommunication&) = delete;
    AnemometerSerialCommunication& operator=(const AnemometerSerialCommunication&) = delete;

    // Runs the start-up sequence off the main loop; done gets IsInitialized()
    // on the main loop, after every failure of the sequence was reported.
    void Start(std::function<void(bool)> done);

    // False (nothing sent) before a successful start-up or while too many
    // requests wait; true once the request is queued.
    bool SendMessage(const std::string& message) override;
    void SetMessageReceivedCallback(sigc::slot<void(std::string)> callback) override;
    // True once both sides run at 230400 baud.
    bool IsInitialized() const;

    struct Worker;

private:
    struct MainSide;
    std::shared_ptr<MainSide> main_;
    std::shared_ptr<Worker> worker_;
};

}  // namespace korvan
