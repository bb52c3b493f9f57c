#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>
#include <sigc++/sigc++.h>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/RefusalLog.h"
#include "kesto-utils/Signal.h"
#include "korvan-logic/device/anemometer/AnemometerUart.h"
#include "korvan-logic/device/anemometer/IAnemometerCommunication.h"
#include "korvan-logic/device/anemometer/PellanCommands.h"

namespace korvan {
namespace report {
class IAudittrailWriter;
}
namespace user {
class IUserManager;
using SessionId = std::uint64_t;
}  // namespace user

// The one owner of the anemometer protocol: sends requests over the link set
// last (serial port, simulator or a browser's WebSocket), decodes every reply
// and caches the last value of each kind. Setting a link runs the exchange
// SELI, DINF, DLOG, CUME and then emits InitCompleted. Links are held weakly:
// their makers own them. Messages from a link other than the current one are
// dropped. Main loop only.
class AnemometerController : public sigc::trackable {
public:
    static constexpr auto kCommunicationFailed = static_cast<kesto::ErrorCode>(-74340);

    AnemometerController(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<IAnemometerCommands> commands,
                         std::shared_ptr<IAnemometerDataTypeConverter> converter);
    virtual ~AnemometerController();
    AnemometerController(const AnemometerController&) = delete;
    AnemometerController& operator=(const AnemometerController&) = delete;

    kesto::Signal<> InitCompleted;

    void SetErrorCallback(sigc::slot<void(kesto::ErrorCode)> slot) { errorSlot_ = std::move(slot); }
    const sigc::slot<void(kesto::ErrorCode)>& GetErrorCallback() const { return errorSlot_; }
    // Who may relay the anemometer from a browser, and where that is recorded.
    void SetUserManager(std::shared_ptr<user::IUserManager> users) { users_ = std::move(users); }
    void SetAuditWriter(std::shared_ptr<report::IAudittrailWriter> writer) { writer_ = std::move(writer); }

    // Replaces the link and starts the initialisation on it. serial marks the
    // instrument's own port, which a browser's link never replaces.
    void SetCommunication(std::weak_ptr<IAnemometerCommunication> link, bool serial = false);
    // A browser's WebSocket link: taken only from a logged-in system
    // administrator or service engineer whose session started the running flow
    // calibration from the web, and never while the serial link is alive. Taken
    // or refused, it is logged and audited with the user and the peer; a link
    // whose row the trail refuses is not taken.
    bool SetWebSocketCommunication(std::weak_ptr<IAnemometerCommunication> link, user::SessionId session,
                                   const std::string& peer);
    // Why a browser's link of this session would be refused now; empty when it would be taken.
    std::optional<std::string> WebSocketRefusal(user::SessionId session) const;
    // Logs and audits a refused browser link.
    void RefuseWebSocket(user::SessionId session, const std::string& peer, const std::string& refusal);
    // The web start of a flow calibration records its session; leaving the
    // calibration clears it.
    void RecordWebCalibration(user::SessionId session) { webCalibrationSession_ = session; }
    void ClearWebCalibration() { webCalibrationSession_.reset(); }

    std::optional<bool> IsConnected();
    // Requests the device information once per initialisation.
    std::optional<AnemometerDeviceInformation> GetDeviceInfo();
    std::optional<AnemometerMeasurementValues> GetCurrentMeasurement();
    void TryReInit();
    bool IsInitialized() const { return initialized_; }
    // Requests a link took, and replies decoded, since construction: a test
    // waits for the anemometer to have answered what was asked.
    std::uint64_t GetSentRequestCount() const { return sentRequests_; }
    std::uint64_t GetDecodedReplyCount() const { return decodedReplies_; }
    bool IsSerialLinkAlive() const { return serial_ && !link_.expired(); }

private:
    std::string Who(user::SessionId session, const std::string& peer) const;
    std::optional<std::vector<std::string>> GetEventsList();
    bool SendRequest(const std::string& text);
    bool IsLinkAlive() const { return !link_.expired(); }
    void RestartInitialization();
    void MessageReceived(std::uint64_t generation, bool serial, const std::string& message);
    Json::Value ParseMessage(const std::string& message);
    void SetDataFromJson(const Json::Value& json, bool serial);
    void OnInitCompleted();

    bool initialized_ = false;
    std::shared_ptr<IAnemometerCommands> commands_;
    std::shared_ptr<IAnemometerDataTypeConverter> converter_;
    std::weak_ptr<IAnemometerCommunication> link_;
    bool serial_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t sentRequests_ = 0;
    std::uint64_t decodedReplies_ = 0;
    std::optional<bool> linkState_;
    std::optional<AnemometerDeviceInformation> deviceInfo_;
    std::optional<AnemometerMeasurementValues> measurement_;
    std::optional<std::vector<std::string>> eventsList_;
    sigc::slot<void(kesto::ErrorCode)> errorSlot_;
    std::shared_ptr<user::IUserManager> users_;
    std::shared_ptr<report::IAudittrailWriter> writer_;
    std::optional<user::SessionId> webCalibrationSession_;
    // Whatever a link sends that is refused: once per reason and minute.
    kesto::RefusalLog refusals_;
};

}  // namespace korvan
