#pragma once

#include <memory>
#include <string>

#include "kesto-utils/Signal.h"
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

// Stand-in until the peripheral devices are built: carries the device events
// the application listens to, the display manager and the time-zone change. The
// main window's simulated memory stick (F12) arrives as a memory-stick event.
class DeviceManager : public sigc::trackable {
public:
    DeviceManager(std::shared_ptr<DisplayController> displayController,
                  std::shared_ptr<report::IAudittrailWriter> writer, std::shared_ptr<Settings> settings,
                  std::shared_ptr<settings::Configurations> configurations,
                  std::shared_ptr<local_ui::MainWindow> mainWindow, std::shared_ptr<kesto::IMainloop> mainloop);
    // Events only, for tests of their listeners.
    explicit DeviceManager(std::shared_ptr<kesto::IMainloop> mainloop);

    // true when a memory stick is plugged in, false when it is removed.
    kesto::Signal<bool> MemoryStickConnectionChanged;
    // Every USB Type-C event.
    kesto::Signal<> TypeCChanged;
    // true when the anemometer is plugged in, false when it is removed.
    kesto::Signal<bool> AnemometerConnectionChanged;

    std::shared_ptr<DisplayManager> GetDisplayManager() const { return displayManager_; }
    // Relinks the local time to the zone (a known zone name only).
    bool SetTimeZone(const std::string& zone);

private:
    void OnMemoryPlugged(bool plugged) { MemoryStickConnectionChanged.Emit(plugged); }

    std::shared_ptr<report::IAudittrailWriter> writer_;
    std::shared_ptr<DisplayManager> displayManager_;
};

}  // namespace korvan
