#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kesto-utils/IJsonFile.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/settings/ComponentRecordsPowerObservers.h"

namespace korvan {

// The service record of the instrument's replaceable parts in
// "instrument-components.json": the instrument's serial number, and for each of
// six components its serial number and the seconds it has been in use.
//
// Usage is counted from the power events and charging-mode changes, without
// polling: each event closes the period the previous one opened, and that period
// counts for a component when the event that opened it is in the component's
// list. Periods are measured on the monotonic clock, so suspend does not count.
//
// The power library calls the two observer operations from its own thread. They
// only note the event and its time and wake the main loop, which applies the
// events in order and writes the file; the record and the file are changed on
// the main loop only. Every other operation belongs to the main loop as well.
class ComponentsInfo : public kesto::BatteryControllerObserverInterface,
                       public kesto::PowerStateManagerObserverInterface {
public:
    // Why a document cannot be the record (not an object, a serial number that
    // is not text, components that are not an object); empty when it can. The
    // file's loader takes the backup for such a document, so a damaged file
    // never turns into default components over the stored serial numbers.
    static std::string CheckShape(const Json::Value& document);

    using MonotonicClock = std::function<kesto::DateTime()>;

    static constexpr const char* kFileName = "instrument-components.json";
    // In the order the service listing shows them.
    static constexpr std::array<const char*, 6> kComponentNames = {"Base PCB", "Head PCB", "Blower",
                                                                   "Battery",  "Display",  "Filter"};
    static constexpr std::size_t kMaxSerialNumberLength = 64;

    // clock: whole seconds of a monotonic clock (the system's CLOCK_MONOTONIC by default).
    ComponentsInfo(std::shared_ptr<kesto::IJsonFile> file, std::shared_ptr<report::IAudittrailWriter> audit,
                   std::shared_ptr<kesto::IMainloop> mainloop, MonotonicClock clock = {});
    // Closes the running periods and writes the file. The power library must no
    // longer call the observer operations.
    ~ComponentsInfo() override;
    ComponentsInfo(const ComponentsInfo&) = delete;
    ComponentsInfo& operator=(const ComponentsInfo&) = delete;

    std::string GetHwSerialNumber();
    // False, with nothing changed, for a serial number that is not valid text
    // (IsValidSerialNumber). Setting the current number again only logs a warning.
    // A new number is taken, and audited, only once the file holding it is
    // written: when it cannot be, the old number stays and the answer is
    // kNotSaved.
    enum class SetResult { kSet, kInvalid, kNotSaved };
    SetResult SetHwSerialNumber(const std::string& serial);

    // Fills whichever output is not null with the component's serial number and
    // its usage up to the last event. False for a name that is not a component.
    bool GetComponentInfo(const std::string& name, std::string* serial, std::int64_t* usageSeconds);
    // kInvalid, with nothing changed, for a name that is not a component or an
    // invalid serial number; kNotSaved as SetHwSerialNumber.
    SetResult SetComponentInfo(const std::string& name, const std::string& serial);
    // Sets the usage to 0 and starts counting the running period anew from now,
    // once the file holds it (kNotSaved, and the count runs on, otherwise).
    // kInvalid for a name that is not a component.
    SetResult ResetComponentUsageTime(const std::string& name);

    // Observer operations; any thread.
    void ChargingModeChanged(bool charging) override;
    void OnPowerEvent(kesto::PowerEvent event) override;

    static bool IsComponentName(const std::string& name);
    // Up to 64 letters, digits, "-", "_" and "." (not first); empty clears.
    static bool IsValidSerialNumber(const std::string& serial);

private:
    struct PowerEventUsage {
        std::vector<kesto::PowerEvent> countingEvents;
        kesto::DateTime lastTime = 0;
        kesto::PowerEvent lastEvent = kesto::PowerEvent::SWITCH_TO_POWER_OFF;
        std::int64_t usage = 0;
    };
    struct ChargingUsage {
        std::vector<bool> countingModes;
        kesto::DateTime lastTime = 0;
        bool lastMode = false;
        std::int64_t usage = 0;
    };
    // One observed change, noted on the observer's thread.
    struct PendingChange {
        bool isPowerEvent = true;
        kesto::PowerEvent event = kesto::PowerEvent::SWITCH_TO_POWER_OFF;
        bool charging = false;
        kesto::DateTime time = 0;
    };

    // Sets member to serial and writes the file; when the write fails, member
    // gets its old value back and the answer is false.
    bool WriteOrRestore(Json::Value& member, const std::string& serial);
    void Post(const PendingChange& change);
    // Applies the changes noted so far; writes the file when there were any.
    void ProcessPending();
    void Apply(const PendingChange& change);
    Json::Value& Components();
    Json::Value& Component(const std::string& name);

    std::shared_ptr<kesto::IJsonFile> file_;
    std::shared_ptr<report::IAudittrailWriter> audit_;
    std::shared_ptr<kesto::IMainloop> mainloop_;
    MonotonicClock clock_;
    std::map<std::string, PowerEventUsage> powerEventUsage_;
    std::map<std::string, ChargingUsage> chargingUsage_;

    std::mutex pendingMutex_;
    std::vector<PendingChange> pending_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::unique_ptr<kesto::IFileDescriptorTask> wakeTask_;
};

}  // namespace korvan
