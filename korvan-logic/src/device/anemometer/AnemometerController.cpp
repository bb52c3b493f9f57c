/*
 * Talks to an anemometer over a replaceable link by sending JSON requests and storing the decoded
 * replies. A new link starts a chain in which each reply triggers the next request: link state,
 * device information, events list, measurement, then InitCompleted. The getters send a request and
 * return what is stored at that moment, so a reply that comes later is seen by a later call. A
 * generation number ties each reply to its link, and a link from the web must pass extra checks
 * and have its audit row stored before it is used.
 */
#include "korvan-logic/device/AnemometerController.h"

#include <sstream>

#include <json/reader.h>

#include "kesto-utils/Log.h"
#include "kesto-utils/JsonText.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/user/IUserManager.h"

namespace korvan {

AnemometerController::AnemometerController(std::shared_ptr<kesto::IMainloop> mainloop,
                                           std::shared_ptr<IAnemometerCommands> commands,
                                           std::shared_ptr<IAnemometerDataTypeConverter> converter) :
    InitCompleted(std::move(mainloop)), commands_(std::move(commands)), converter_(std::move(converter))
{
    LOG(TRACE) << "Construct...";
}

AnemometerController::~AnemometerController() = default;

// The generation is raised even if the link has already expired, so replies of the previous link
// are dropped in that case too.
void AnemometerController::SetCommunication(std::weak_ptr<IAnemometerCommunication> link, bool serial)
{
    link_ = std::move(link);
    serial_ = serial;
    // Replies of earlier links carry an older generation and are dropped.
    const std::uint64_t generation = ++generation_;
    const auto alive = link_.lock();
    if (!alive) {
        return;
    }
    // The generation and the serial flag are captured by value, so they keep describing this link
    // after a newer one has replaced it. sigc::track_obj disconnects the slot when the controller
    // is destroyed.
    alive->SetMessageReceivedCallback(sigc::track_obj(
        [this, generation, serial](std::string message) { MessageReceived(generation, serial, message); },
        *this));
    RestartInitialization();
}

// Gives the reason for a refusal, or nothing if the session may connect. The user must be a system
// administrator or service engineer, the web calibration must belong to this same session, and no
// serial link may be alive. Session 0 is refused, and so is everyone when no user manager is set.
std::optional<std::string> AnemometerController::WebSocketRefusal(user::SessionId session) const
{
    const bool entitled = users_ && session != 0 &&
                          (users_->IsUserOfType(session, kesto::UserType::kSysAdmin) ||
                           users_->IsUserOfType(session, kesto::UserType::kServiceEngineer));
    if (!entitled) {
        return "user may not calibrate";
    }
    if (webCalibrationSession_ != session) {
        return "no flow calibration of this session started from the web";
    }
    if (IsSerialLinkAlive()) {
        return "the anemometer is connected to the instrument";
    }
    return std::nullopt;
}

// Text for log and audit rows. A session without a name, or a missing user manager, gives "user
// unknown".
std::string AnemometerController::Who(user::SessionId session, const std::string& peer) const
{
    std::string user;
    if (users_) {
        user = users_->GetUniqueName(session).value_or("");
    }
    return "user " + (user.empty() ? std::string("unknown") : user) + ", peer " + peer;
}

void AnemometerController::RefuseWebSocket(user::SessionId session, const std::string& peer,
                                           const std::string& refusal)
{
    const std::string who = Who(session, peer);
    LOG(WARNING) << "Anemometer WebSocket link refused (" << refusal << "): " << who;
    if (writer_) {
        writer_->WriteWithParameter(report::IAudittrailWriter::kCategoryWarning, "Anemometer web link refused",
                                    who + ": " + refusal);
    }
}

bool AnemometerController::SetWebSocketCommunication(std::weak_ptr<IAnemometerCommunication> link,
                                                     user::SessionId session, const std::string& peer)
{
    auto refusal = WebSocketRefusal(session);
    // Looked at only when the session itself is admitted, so a refusal for lack of rights is not
    // hidden behind a closed link.
    if (!refusal && link.expired()) {
        refusal = "link closed";
    }
    if (refusal) {
        RefuseWebSocket(session, peer, *refusal);
        return false;
    }
    const std::string who = Who(session, peer);
    if (writer_) {
        // The link steers a calibration from the network: it is taken only
        // once its row is on the medium.
        const auto store = std::dynamic_pointer_cast<report::IReportStore>(writer_);
        // The store is null when the writer is not a report store. Then there is no commit to ask
        // for, and the link is taken once the row has been handed to the writer.
        const report::EntryBatch batch(store.get());
        writer_->WriteWithParameter(report::IAudittrailWriter::kCategoryCalibration, "Anemometer web link taken",
                                    who);
        // Leaves before SetCommunication, so a refused row keeps the previous link and its
        // generation in use.
        if (const auto refused = store ? store->CommitGathered() : std::nullopt) {
            LOG(ERROR) << "Anemometer WebSocket link not taken, its row was refused (" << *refused << "): " << who;
            return false;
        }
    }
    LOG(INFO) << "Anemometer WebSocket link taken: " << who;
    SetCommunication(std::move(link), false);
    return true;
}

// The counter rises only for requests the link accepted; a missing link or a failed send gives
// false and is not counted.
bool AnemometerController::SendRequest(const std::string& text)
{
    const auto link = link_.lock();
    if (!link || !link->SendMessage(text)) {
        return false;
    }
    ++sentRequests_;
    return true;
}

// Nothing is returned if the request cannot be sent or the link is not alive afterwards; otherwise
// the last link state received, which may be older than this request.
std::optional<bool> AnemometerController::IsConnected()
{
    if (!SendRequest(commands_->GetLinkRequest()) || !IsLinkAlive()) {
        return std::nullopt;
    }
    return linkState_;
}

std::optional<AnemometerDeviceInformation> AnemometerController::GetDeviceInfo()
{
    // Device information is requested only while none is stored; later calls answer from the
    // stored copy. RestartInitialization clears it, which forces a new request.
    if (!deviceInfo_ && !SendRequest(commands_->GetDeviceInfoRequest())) {
        return std::nullopt;
    }
    return IsLinkAlive() ? deviceInfo_ : std::nullopt;
}

std::optional<AnemometerMeasurementValues> AnemometerController::GetCurrentMeasurement()
{
    if (!SendRequest(commands_->GetCurrentMeasurementRequest()) || !IsLinkAlive()) {
        return std::nullopt;
    }
    return measurement_;
}

std::optional<std::vector<std::string>> AnemometerController::GetEventsList()
{
    if (!SendRequest(commands_->GetEventsListRequest()) || !IsLinkAlive()) {
        return std::nullopt;
    }
    return eventsList_;
}

void AnemometerController::TryReInit()
{
    LOG(DEBUG) << "Try to reinitialize anemometer";
    if (IsLinkAlive()) {
        RestartInitialization();
    }
}

// The stored replies are cleared first, so values of an earlier device are not returned while the
// chain runs. IsConnected is called for its request alone: the reply to it starts the chain.
void AnemometerController::RestartInitialization()
{
    initialized_ = false;
    deviceInfo_.reset();
    eventsList_.reset();
    measurement_.reset();
    IsConnected();
}

void AnemometerController::MessageReceived(std::uint64_t generation, bool serial, const std::string& message)
{
    if (generation != generation_) {
        LOG(WARNING) << "Dropped message of a replaced anemometer link";
        return;
    }
    LOG(DEBUG) << "Received message";
    // A member of the wrong kind must not end the program: the message is dropped.
    try {
        // JsonCpp throws when a value cannot be converted, for example when COMMAND is an object
        // and is read as a string.
        SetDataFromJson(ParseMessage(message), serial);
    } catch (const Json::Exception& e) {
        refusals_.Refuse("Dropped anemometer message with unexpected content",
                         std::string(e.what()) + ": " + message);
    }
}

// Unreadable text gives a null value. SetDataFromJson then refuses it as not being an object, so a
// serial link also reports the communication error for it.
Json::Value AnemometerController::ParseMessage(const std::string& message)
{
    Json::Value value;
    if (!kesto::ParseJsonText(message, value)) {
        value = Json::Value();
        refusals_.Refuse("Received ill-formated message", message);
    }
    return value;
}

void AnemometerController::SetDataFromJson(const Json::Value& json, bool serial)
{
    LOG(DEBUG) << "Received json: " << json.toStyledString();
    if (!json.isObject()) {
        refusals_.Refuse("Json is not an object");
        // Only the instrument's own link puts it into the error screen; what a
        // browser or the simulator sends is only logged.
        if (serial && !errorSlot_.empty() && !errorSlot_.blocked()) {
            errorSlot_(kCommunicationFailed);
        }
        return;
    }
    if (!json.isMember("COMMAND")) {
        refusals_.Refuse("Json does not contain a command");
        return;
    }
    const std::string command = json["COMMAND"].asString();
    const bool known = command == commands_->GetLinkCommand() || command == commands_->GetDeviceInfoCommand() ||
                       command == commands_->GetEventsListCommand() ||
                       command == commands_->GetCurrentMeasurementCommand();
    // Counted before the conversion, so a known reply whose content then throws is included.
    if (known) {
        ++decodedReplies_;
    }
    if (command == commands_->GetLinkCommand()) {
        linkState_ = converter_->ConvertLink(json);
        // Until the chain is complete, each reply requests the next item and the getter's result
        // is ignored. After that, replies only update the stored values.
        if (!initialized_) {
            GetDeviceInfo();
        }
    } else if (command == commands_->GetDeviceInfoCommand()) {
        deviceInfo_ = converter_->ConvertDeviceInformation(json);
        if (!initialized_) {
            GetEventsList();
        }
    } else if (command == commands_->GetEventsListCommand()) {
        eventsList_ = converter_->ConvertEventsList(json);
        if (!initialized_) {
            GetCurrentMeasurement();
        }
    } else if (command == commands_->GetCurrentMeasurementCommand()) {
        measurement_ = converter_->ConvertCurrentMeasurement(json);
        if (!initialized_) {
            OnInitCompleted();
        }
    } else {
        // Cut to 40 characters, since the text comes from the other side and may be of any length.
        refusals_.Refuse("Command unknown", command.substr(0, 40));
    }
}

void AnemometerController::OnInitCompleted()
{
    LOG(DEBUG) << "Initialized AnemometerController";
    // Set before the signal goes out, so a handler that asks for new values does not set off the
    // chain again.
    initialized_ = true;
    if (InitCompleted.IsEnabled()) {
        InitCompleted.Emit();
    }
}

}  // namespace korvan
