#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sigc++/trackable.h>

#include "kesto-utils/Types.h"
#include "korvan-logic/user/IUserManager.h"

namespace kesto {
class IPowerManager;
class ITimerTask;
class LedStatusToken;
class StatusLedController;
class WifiInterface;
}  // namespace kesto

namespace korvan {
namespace core {
class AppComponents;
class AppController;
}  // namespace core
namespace gas {
class ISimpleHeadController;
}
namespace local_ui {
class Screen;
}
namespace report {
class IAudittrailWriter;
}
namespace settings {
class Configurations;
}

// Watches the instrument once a second on the main loop and keeps the always
// visible parts of the screen current: top-bar clock, battery status, Wi-Fi icon
// and the frame colour of the head's state. Sends the instrument to the
// power-off domain before the battery is drained (voltage under
// "MinBatteryVoltageDrainProtection" of "PowerManager" without external power),
// holds the status LED's power-on request, and tidies up after a log-out: back
// to the configured Wi-Fi network, software-update firewall chain closed.
class Application : public sigc::trackable {
public:
    // Whole UTC seconds of the real-time clock.
    using Clock = std::function<kesto::DateTime()>;

    static constexpr const char* kWifiInterfaceName = "wlan0";

    // Without a Wi-Fi interface here the registry's is used. An empty clock reads
    // the system's real-time clock.
    explicit Application(std::shared_ptr<kesto::WifiInterface> wifiInterface = nullptr, Clock clock = {});
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Takes its collaborators from the registry (which must hold the controller
    // by now), sets the normal backlight, applies the approved "TimeZone" setting,
    // follows the user manager's log-outs and starts the 1000 ms check on the
    // registry's main loop. The icon is shown above wifiThreshold dBm.
    void Initialize(const core::AppComponents& components, int wifiThreshold);

    void OnLogOut(user::SessionId session);

    // The timer's work; does the check at most once per wall-clock second.
    // Always true (the timer keeps running).
    bool PeriodicCheck();

    // The dBm number at the start of a link's signal text ("-52 dBm"); nothing
    // when the text does not start with a number.
    static std::optional<int> ParseSignalLevel(const std::string& signal);

private:
    void UpdateWifiIcon();

    std::shared_ptr<kesto::IPowerManager> powerManager_;
    std::shared_ptr<kesto::StatusLedController> statusLedController_;
    std::shared_ptr<gas::ISimpleHeadController> headController_;
    std::shared_ptr<report::IAudittrailWriter> audittrailWriter_;
    std::shared_ptr<local_ui::Screen> screen_;
    std::shared_ptr<core::AppController> appController_;
    std::shared_ptr<settings::Configurations> configurations_;
    std::shared_ptr<kesto::WifiInterface> wifiInterface_;
    std::shared_ptr<kesto::LedStatusToken> powerOnRequest_;
    kesto::DateTime lastSecond_ = 0;
    int wifiThreshold_ = 0;
    std::string wifiStatusFile_;
    Clock clock_;
    std::unique_ptr<kesto::ITimerTask> timer_;
};

}  // namespace korvan
