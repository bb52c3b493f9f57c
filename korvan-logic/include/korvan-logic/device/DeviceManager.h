#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Signal.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/device/DisplayManager.h"

namespace korvan {

class Settings;
namespace local_ui {
class MainWindow;
}
namespace report {
class IAudittrailWriter;
}
namespace settings {
class Configurations;
}

// The application's door to device services of the operating system: clock and
// time zone, the memory stick's mount point, and USB hot-plug events turned into
// signals. Owns the display manager. Main loop only.
class DeviceManager : public sigc::trackable {
public:
    using Clock = std::function<kesto::DateTime()>;

    DeviceManager(std::shared_ptr<IDisplayPower> displayController,
                  std::shared_ptr<report::IAudittrailWriter> writer, std::shared_ptr<Settings> settings,
                  std::shared_ptr<settings::Configurations> configurations,
                  std::shared_ptr<local_ui::MainWindow> mainWindow, std::shared_ptr<kesto::IMainloop> mainloop);
    // The signals alone, without hot-plug monitoring or a display, for tests of
    // their listeners.
    explicit DeviceManager(std::shared_ptr<kesto::IMainloop> mainloop);
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // true when the anemometer's serial device appears, false when it goes.
    kesto::Signal<bool> AnemometerConnectionChanged;
    // true when a memory stick (a whole disk) is plugged in, false when it is removed.
    kesto::Signal<bool> MemoryStickConnectionChanged;
    // Every USB Type-C event.
    kesto::Signal<> TypeCChanged;

    // Sets the system clock and then the hardware clock to t (UTC seconds); the
    // step is recorded in the audit trail before the clock moves. A change the
    // program's end cuts off between its row and the clocks is told at the
    // next start by a row of this text (see IReportStore::KeepProcedureEnd).
    bool SetClock(kesto::DateTime t);
    static constexpr const char* kClockChangeNotConfirmed = "Instrument time change not confirmed";
    // Relinks the local time to the zone; a refused zone leaves the old link.
    bool SetTimeZone(const std::string& zone);
    // (zone, UTC offset "+0100") pairs of every known zone.
    bool GetTimeZones(std::vector<std::pair<std::string, std::string>>* zones);
    // The mount point of the plugged memory stick, as the automounter wrote it:
    // the first word of the mount-point file, which must end in whitespace. The
    // file and its directory must belong to root (or to this process's own user)
    // and be writable by no one else, and the file must not be a symbolic link;
    // otherwise there is no value.
    std::optional<std::string> GetMountPoint() const;
    std::shared_ptr<DisplayManager> GetDisplayManager() const { return displayManager_; }

    // One hot-plug event; a missing value is the empty string.
    void HandleEvent(const std::string& action, const std::string& devnode, const std::string& subsystem,
                     const std::string& devtype);
    // "add" or "remove" of a memory stick, from hot-plug or the simulated stick.
    void OnMemoryStickEvent(const std::string& action);
    // The simulated stick (a directory, "DeviceManager"/"SimulatedStick") plugged
    // in or pulled out: the automounter's part (the directory and the mount-point
    // file) is done here, then the event goes on as a real stick's.
    void OnSimulatedStick(bool plugged);

    // The clock read before a change, to record the step (tests give their own).
    void SetUtcClock(Clock clock) { utcClock_ = std::move(clock); }

private:
    struct Udev;

    void StartHotPlugMonitor();
    bool OnUdevEvent(Glib::IOCondition condition);

    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::shared_ptr<report::IAudittrailWriter> writer_;
    std::shared_ptr<settings::Configurations> configurations_;
    std::shared_ptr<DisplayManager> displayManager_;
    std::unique_ptr<Udev> udev_;
    std::unique_ptr<kesto::IFileDescriptorTask> udevWatch_;
    Clock utcClock_;
    std::string simulatedStick_;
};

}  // namespace korvan
