/*
 * Keeps the serial numbers and usage times of the instrument's components in a JSON file and adds
 * up usage from power and charging events. An event is queued with its time under a mutex and a
 * byte in a pipe wakes the main loop, where ProcessPending applies the queue and writes the file.
 * GetComponentInfo and the changing methods apply the queue first, so they work on current counts.
 * The running counts live in two maps and are copied into the document. The mutex covers the queue
 * alone, so everything except reporting events belongs on the main loop.
 */
#include "korvan-logic/settings/ComponentRecords.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kesto-utils/Log.h"
#include "kesto-utils/SystemTime.h"

namespace korvan {
namespace {

using kesto::PowerEvent;

// These are the member names in the stored document. With a changed spelling, existing files would
// read as if the value were missing.
constexpr const char* kHwSerialNumber = "HwSerialNumber";
constexpr const char* kComponents = "Components";
constexpr const char* kSerialNumber = "SerialNumber";
constexpr const char* kUsageSeconds = "UsageSeconds";
constexpr const char* kBattery = "Battery";

// The events whose following period counts for each component.
const std::map<std::string, std::vector<PowerEvent>>& CountingEvents()
{
    // Battery is absent because its usage follows the charging mode and not the power events.
    // SWITCH_TO_POWER_OFF is in none of the lists, so it ends counting for each component here.
    static const std::map<std::string, std::vector<PowerEvent>> events = {
        {"Base PCB",
         {PowerEvent::SWITCH_TO_POWER_OFF_WITH_POWER, PowerEvent::SWITCH_TO_ON, PowerEvent::START_SELFTEST,
          PowerEvent::START_CALIBRATION, PowerEvent::START_SAMPLING}},
        {"Head PCB", {PowerEvent::START_SELFTEST, PowerEvent::START_CALIBRATION, PowerEvent::START_SAMPLING}},
        {"Blower", {PowerEvent::START_CALIBRATION, PowerEvent::START_SAMPLING}},
        {"Display",
         {PowerEvent::SWITCH_TO_ON, PowerEvent::START_SELFTEST, PowerEvent::START_CALIBRATION,
          PowerEvent::START_SAMPLING}},
        {"Filter", {PowerEvent::START_CALIBRATION, PowerEvent::START_SAMPLING}},
    };
    return events;
}

// A text member as text; numbers are kept as their text, anything else is empty.
std::string AsText(const Json::Value& value)
{
    if (value.isString()) {
        return value.asString();
    }
    if (value.isNumeric() || value.isBool()) {
        return value.asString();
    }
    return {};
}

}  // namespace

// Returns an empty text for a usable document and otherwise the reason against it. Missing members
// pass, and single components are not looked into, because the constructor fills in or replaces
// what does not fit.
std::string ComponentsInfo::CheckShape(const Json::Value& document)
{
    if (!document.isObject()) {
        return "not an object";
    }
    if (const Json::Value& serial = document[kHwSerialNumber];
        !(serial.isNull() || serial.isString() || serial.isNumeric())) {
        return "a serial number that is not text";
    }
    if (const Json::Value& components = document[kComponents]; !(components.isNull() || components.isObject())) {
        return "components that are not an object";
    }
    return {};
}

ComponentsInfo::ComponentsInfo(std::shared_ptr<kesto::IJsonFile> file, std::shared_ptr<report::IAudittrailWriter> audit,
                               std::shared_ptr<kesto::IMainloop> mainloop, MonotonicClock clock) :
    file_(std::move(file)),
    audit_(std::move(audit)),
    mainloop_(std::move(mainloop)),
    clock_(clock ? std::move(clock) : MonotonicClock(&kesto::SystemTime::GetMonotonicClock))
{
    std::map<std::string, std::int64_t> stored;
    for (const char* name : kComponentNames) {
        Json::Value& component = Component(name);
        Json::Value& serial = component[kSerialNumber];
        // A number is turned into its text, so 1234 becomes "1234"; a missing or unusable value
        // becomes an empty serial number.
        if (!serial.isString()) {
            serial = AsText(serial);
        }
        Json::Value& usage = component[kUsageSeconds];
        // A missing time starts from 0 silently, while a value of the wrong kind is logged before
        // it is replaced.
        if (!usage.isInt64()) {
            if (!usage.isNull()) {
                LOG(WARNING) << "Usage time of " << name << " is not a number <- starting from 0";
            }
            usage = Json::Value(static_cast<Json::Int64>(0));
        }
        stored[name] = usage.asInt64();
    }

    const kesto::DateTime now = clock_();
    for (const auto& [name, events] : CountingEvents()) {
        // Starting from SWITCH_TO_POWER_OFF, which counts for no component, keeps the time up to
        // the first event out of the usage. The stored total is carried on. The battery starts as
        // not charging for the same reason.
        powerEventUsage_[name] = {events, now, PowerEvent::SWITCH_TO_POWER_OFF, stored[name]};
    }
    chargingUsage_[kBattery] = {{true}, now, false, stored[kBattery]};

    int fds[2];
    // Non-blocking at both ends: a full pipe must not hold up the thread that reports an event,
    // and the reading loop has to end once the pipe is empty.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
        wakeTask_ = mainloop_->CreateFileDescriptorTask(
            [this](Glib::IOCondition) {
                char buffer[64];
                // The pipe is emptied before the queue is taken. A change posted in between leaves
                // a new byte and wakes the loop again; the other way round its wake-up could be
                // lost.
                while (read(wakeRead_, buffer, sizeof(buffer)) > 0) {
                }
                ProcessPending();
                return true;
            },
            wakeRead_);
    } else {
        // Events are then applied with the next operation on the main loop.
        LOG(ERROR) << "Unable to create the wake-up pipe of the component records";
    }
}

ComponentsInfo::~ComponentsInfo()
{
    // The task goes first, because its callback uses this object and the pipe that is closed
    // below.
    wakeTask_.reset();
    ProcessPending();
    const kesto::DateTime now = clock_();
    // An artificial switch-off closes the open period of each component, so the time up to now is
    // counted before the last write. The second call does the same for charging.
    Apply({true, PowerEvent::SWITCH_TO_POWER_OFF, false, now});
    Apply({false, PowerEvent::SWITCH_TO_POWER_OFF, false, now});
    file_->Write();
    // Both ends are set together, so checking one is enough.
    if (wakeRead_ >= 0) {
        close(wakeRead_);
        close(wakeWrite_);
    }
}

bool ComponentsInfo::IsComponentName(const std::string& name)
{
    return std::find(kComponentNames.begin(), kComponentNames.end(), name) != kComponentNames.end();
}

// Letters, digits, '-', '_' and '.' are accepted, with no dot in front. An empty text is valid, so
// a serial number can be cleared. The ranges are spelled out, which keeps the result independent
// of the locale.
bool ComponentsInfo::IsValidSerialNumber(const std::string& serial)
{
    if (serial.size() > kMaxSerialNumberLength || (!serial.empty() && serial[0] == '.')) {
        return false;
    }
    return std::all_of(serial.begin(), serial.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

// Creates what is missing on the way, so the caller always gets an object. The reference points
// into the document held by file_.
Json::Value& ComponentsInfo::Components()
{
    Json::Value& document = file_->GetJson();
    if (!document.isObject()) {
        document = Json::Value(Json::objectValue);
    }
    Json::Value& components = document[kComponents];
    if (!components.isObject()) {
        components = Json::Value(Json::objectValue);
    }
    return components;
}

Json::Value& ComponentsInfo::Component(const std::string& name)
{
    Json::Value& component = Components()[name];
    if (!component.isObject()) {
        component = Json::Value(Json::objectValue);
    }
    return component;
}

std::string ComponentsInfo::GetHwSerialNumber()
{
    const Json::Value& document = file_->GetJson();
    return document.isObject() ? AsText(document[kHwSerialNumber]) : std::string();
}

ComponentsInfo::SetResult ComponentsInfo::SetHwSerialNumber(const std::string& serial)
{
    if (!IsValidSerialNumber(serial)) {
        LOG(ERROR) << "Hardware serial number refused: not a valid serial number";
        return SetResult::kInvalid;
    }
    ProcessPending();
    // An identical number counts as set, but neither writes the file nor adds an audit entry.
    if (GetHwSerialNumber() == serial) {
        LOG(WARNING) << "Hardware serial number is identical to old hardware serial number: " << serial;
        return SetResult::kSet;
    }
    Components();  // makes sure the document is an object
    Json::Value& member = file_->GetJson()[kHwSerialNumber];
    if (!WriteOrRestore(member, serial)) {
        return SetResult::kNotSaved;
    }
    audit_->WriteWithParameter(report::IAudittrailWriter::kCategoryWarning, "Serial number of instrument was changed",
                               serial);
    return SetResult::kSet;
}

// The member is a reference into the document, so Write stores the new value. If that fails the
// old one is put back, and callers add their audit entry after success alone.
bool ComponentsInfo::WriteOrRestore(Json::Value& member, const std::string& serial)
{
    Json::Value old = member;
    member = serial;
    if (file_->Write()) {
        return true;
    }
    // The file's own write has put the failure into the trail; the number the
    // medium still holds stays the one in use.
    LOG(ERROR) << "Serial number not changed: " << file_->GetName() << " could not be written";
    member = std::move(old);
    return false;
}

// Either pointer may be null if the caller does not need that value. For an unknown name both
// targets stay untouched.
bool ComponentsInfo::GetComponentInfo(const std::string& name, std::string* serial, std::int64_t* usageSeconds)
{
    if (!IsComponentName(name)) {
        return false;
    }
    ProcessPending();
    const Json::Value& component = Component(name);
    if (serial != nullptr) {
        *serial = AsText(component[kSerialNumber]);
    }
    if (usageSeconds != nullptr) {
        *usageSeconds = component[kUsageSeconds].isInt64() ? component[kUsageSeconds].asInt64() : 0;
    }
    return true;
}

ComponentsInfo::SetResult ComponentsInfo::SetComponentInfo(const std::string& name, const std::string& serial)
{
    if (!IsComponentName(name)) {
        LOG(ERROR) << "Serial number refused: not a component name";
        return SetResult::kInvalid;
    }
    if (!IsValidSerialNumber(serial)) {
        LOG(ERROR) << "Serial number of " << name << " refused: not a valid serial number";
        return SetResult::kInvalid;
    }
    std::string current;
    // This also applies the queued events, so no separate ProcessPending call is needed here.
    GetComponentInfo(name, &current, nullptr);
    if (current == serial) {
        LOG(WARNING) << "Serial number is identical to old serial number: " << serial;
        return SetResult::kSet;
    }
    if (!WriteOrRestore(Component(name)[kSerialNumber], serial)) {
        return SetResult::kNotSaved;
    }
    audit_->WriteWithParameter(report::IAudittrailWriter::kCategoryWarning, "Serial number of component was changed",
                               name + ": " + serial);
    return SetResult::kSet;
}

ComponentsInfo::SetResult ComponentsInfo::ResetComponentUsageTime(const std::string& name)
{
    if (!IsComponentName(name)) {
        LOG(ERROR) << "Usage time reset refused: not a component name";
        return SetResult::kInvalid;
    }
    ProcessPending();
    // The reset starts a new period: time before it never counts again. Until
    // the file holds it, the count runs on as before.
    const auto powerEvents = powerEventUsage_;
    const auto charging = chargingUsage_;
    const kesto::DateTime now = clock_();
    if (auto record = powerEventUsage_.find(name); record != powerEventUsage_.end()) {
        record->second.usage = 0;
        // Without the new start time the next event would bring back time from before the reset.
        // With counting since 100, a reset at 160 and an event at 200, the usage is 40 and not
        // 100. The last event is kept, so a running component goes on counting.
        record->second.lastTime = now;
    }
    if (auto record = chargingUsage_.find(name); record != chargingUsage_.end()) {
        record->second.usage = 0;
        record->second.lastTime = now;
    }
    Json::Value& usage = Component(name)[kUsageSeconds];
    Json::Value old = usage;
    usage = Json::Value(static_cast<Json::Int64>(0));
    if (!file_->Write()) {
        LOG(ERROR) << "Usage time of " << name << " not reset: " << file_->GetName() << " could not be written";
        // Document and both maps go back together; otherwise the next event would write the reset
        // count after all.
        usage = std::move(old);
        powerEventUsage_ = powerEvents;
        chargingUsage_ = charging;
        return SetResult::kNotSaved;
    }
    audit_->WriteWithParameter(report::IAudittrailWriter::kCategoryTechnical, "Component usage time was reset", name);
    return SetResult::kSet;
}

void ComponentsInfo::ChargingModeChanged(bool charging)
{
    // The time is taken when the event is reported, so a delay on the main loop does not change
    // the usage. The power event is a filler that Apply ignores when isPowerEvent is false.
    Post({false, PowerEvent::SWITCH_TO_POWER_OFF, charging, clock_()});
}

void ComponentsInfo::OnPowerEvent(kesto::PowerEvent event)
{
    Post({true, event, false, clock_()});
}

void ComponentsInfo::Post(const PendingChange& change)
{
    {
        std::lock_guard lock(pendingMutex_);
        // Queued before the byte is written, so whoever is woken finds the change.
        pending_.push_back(change);
    }
    if (wakeWrite_ >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up.
        [[maybe_unused]] const ssize_t ignored = write(wakeWrite_, &byte, 1);
    }
}

void ComponentsInfo::ProcessPending()
{
    std::vector<PendingChange> changes;
    {
        std::lock_guard lock(pendingMutex_);
        // Taking the whole queue at once keeps the lock short: applying and writing the file
        // happen without it and do not hold up reporting threads.
        changes.swap(pending_);
    }
    if (changes.empty()) {
        return;
    }
    for (const auto& change : changes) {
        Apply(change);
    }
    // A failed write is reported by the file; the usage stays in memory and is
    // written again with the next event.
    file_->Write();
}

// The period that ends is judged by the event that began it, not by the new one. If sampling
// starts at 100 and a switch-off comes at 160, the blower gains 60; the time after the switch-off
// adds nothing at the next event.
void ComponentsInfo::Apply(const PendingChange& change)
{
    if (change.isPowerEvent) {
        for (auto& [name, record] : powerEventUsage_) {
            const PowerEvent previousEvent = record.lastEvent;
            const kesto::DateTime previousTime = record.lastTime;
            record.lastEvent = change.event;
            record.lastTime = change.time;
            const auto& counting = record.countingEvents;
            if (std::find(counting.begin(), counting.end(), previousEvent) != counting.end()) {
                // A time earlier than the previous one adds 0, so the usage never shrinks here.
                record.usage += std::max<kesto::DateTime>(0, change.time - previousTime);
            }
            Component(name)[kUsageSeconds] = Json::Value(static_cast<Json::Int64>(record.usage));
        }
        return;
    }
    for (auto& [name, record] : chargingUsage_) {
        const bool previousMode = record.lastMode;
        const kesto::DateTime previousTime = record.lastTime;
        record.lastMode = change.charging;
        record.lastTime = change.time;
        const auto& counting = record.countingModes;
        if (std::find(counting.begin(), counting.end(), previousMode) != counting.end()) {
            record.usage += std::max<kesto::DateTime>(0, change.time - previousTime);
        }
        Component(name)[kUsageSeconds] = Json::Value(static_cast<Json::Int64>(record.usage));
    }
}

}  // namespace korvan
