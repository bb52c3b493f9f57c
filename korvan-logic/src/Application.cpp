/*
 * Runs the device's once-a-second housekeeping and reacts to logouts. Initialize takes the
 * collaborators from the component registry, applies backlight and time zone, subscribes to the
 * logout signal and starts the timer, so it has to come first. From then on PeriodicCheck passes
 * head state, battery, clock and signal level to the screen and the controller, and asks for
 * power-off on a low battery. Collaborators that may be missing are tested before use, and the
 * step that needs them is skipped.
 */
#include "korvan-logic/Application.h"

#include <cctype>
#include <charconv>
#include <chrono>

#include "kesto-linux/Iptables.h"
#include "kesto-linux/WifiInterface.h"
#include "kesto-power/IPowerManager.h"
#include "kesto-power/StatusLedController.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/SystemTime.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/device/DeviceManager.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan {
namespace {

// Whole seconds, grouped with the loop's other whole-second timers (the power
// step among them), so that at rest the process wakes once a second for all.
constexpr std::chrono::seconds kCheckInterval{1};

}  // namespace

// An empty std::function would throw when called, so the real-time UTC clock takes its place.
Application::Application(std::shared_ptr<kesto::WifiInterface> wifiInterface, Clock clock) :
    wifiInterface_(std::move(wifiInterface)),
    clock_(clock ? std::move(clock) : Clock(&kesto::SystemTime::GetRealtimeUtcClock))
{
}

Application::~Application() = default;

void Application::Initialize(const core::AppComponents& components, int wifiThreshold)
{
    powerManager_ = components.GetPowerManager();
    statusLedController_ = components.GetStatusLedController();
    headController_ = components.GetSimpleHeadController();
    audittrailWriter_ = components.GetAudittrailWriter();
    screen_ = components.GetScreen();
    appController_ = components.GetAppController();
    configurations_ = components.GetConfigurations();
    wifiThreshold_ = wifiThreshold;
    wifiStatusFile_ = configurations_ ? configurations_->GetWifi().GetStatusFile()
                                      : std::string(kesto::WifiInterface::kDefaultStatusFile);
    // Any clock reading other than 0 differs from this, so the first timer expiry already does a
    // full check.
    lastSecond_ = 0;

    if (!wifiInterface_) {
        wifiInterface_ = components.GetWifiInterface();
    }

    const auto deviceManager = components.GetDeviceManager();
    if (deviceManager) {
        if (const auto displayManager = deviceManager->GetDisplayManager()) {
            displayManager->SetNormalBacklight();
        }
        if (const auto settings = components.GetSettings()) {
            // The approved zone: a change still waiting for approval is not applied.
            const auto* zone =
                settings->GetSettingsRepository()->FindSetting<kesto::SettingsValue<std::string>>("TimeZone");
            if (zone != nullptr) {
                deviceManager->SetTimeZone(zone->GetValidatedValue());
            }
        }
    }

    if (const auto userManager = components.GetUserManager()) {
        // Bound to this trackable object: a delivery after its end does nothing.
        userManager->LogoutSignal.Connect(sigc::mem_fun(*this, &Application::OnLogOut));
    }
    if (const auto mainloop = components.GetMainloop()) {
        timer_ = mainloop->CreateCoarseTimerTask([this] { return PeriodicCheck(); }, kCheckInterval);
    } else {
        LOG(ERROR) << "Application monitor has no main loop; the periodic check does not run";
    }
}

bool Application::PeriodicCheck()
{
    const kesto::DateTime now = clock_();
    // Compared for equality, not for a later time: a clock that was set back still counts as a new
    // second. Returning true keeps the timer running although nothing was done.
    if (now == lastSecond_) {
        return true;
    }
    lastSecond_ = now;

    if (headController_ && screen_) {
        if (const auto state = headController_->GetSimpleHeadState()) {
            screen_->SetFrameState(static_cast<unsigned>(*state));
        }
    }

    if (powerManager_ && appController_) {
        // With the 5.4 V fallback limit, 5.3 V on battery alone requests power-off, while 5.4 V
        // does not. The power-off domain test keeps the following seconds from requesting it
        // again.
        const float voltage = powerManager_->GetBatteryVoltage();
        const float limit =
            configurations_ ? configurations_->GetPowerManager().GetMinBatteryVoltageDrainProtection() : 5.4F;
        // A negative voltage is a failed reading, not an empty battery.
        if (voltage >= 0.0F && voltage < limit && !powerManager_->IsPowerSourceAttached() &&
            !appController_->IsInDomainPowerOff()) {
            LOG(WARNING) << "Battery voltage " << voltage << " V below " << limit
                         << " V without external power: powering off";
            appController_->ChangeToDomainPowerOff(1);
        }
        appController_->UpdateBatteryStatus(static_cast<int>(powerManager_->GetSamplingsLeft()),
                                            powerManager_->IsCharging(), powerManager_->GetStateOfCharge());
    }

    // Tried every second until a request is obtained, then held in the member and not asked for
    // again.
    if (!powerOnRequest_ && statusLedController_) {
        powerOnRequest_ = statusLedController_->ActivateAutoDisableOn();
    }

    if (screen_) {
        screen_->UpdateClock(now);
        UpdateWifiIcon();
    }
    return true;
}

void Application::UpdateWifiIcon()
{
    // Read from a file, never by starting a program: this runs every second.
    const auto level = kesto::WifiInterface::ReadSignalLevel(kWifiInterfaceName, wifiStatusFile_);
    // Strictly above: with a threshold of -60, -59 shows the icon and -60 hides it, as does a
    // missing reading. The caller has already checked screen_.
    if (level && *level > wifiThreshold_) {
        screen_->ShowWifiIcon();
    } else {
        screen_->HideWifiIcon();
    }
}

// Cuts the text at " dBm", or keeps all of it when that is absent, and reads the leading integer:
// "-60.00 dBm" gives -60 because from_chars stops at the point. Text that does not start with a
// number, or a number too large for int, gives nullopt.
std::optional<int> Application::ParseSignalLevel(const std::string& signal)
{
    std::string number = signal.substr(0, signal.find(" dBm"));
    std::size_t start = 0;
    // std::from_chars accepts neither leading white space nor a plus sign, so both are skipped by
    // hand.
    while (start < number.size() && std::isspace(static_cast<unsigned char>(number[start])) != 0) {
        ++start;
    }
    if (start < number.size() && number[start] == '+') {
        ++start;
    }
    int value = 0;
    const char* first = number.data() + start;
    const char* last = number.data() + number.size();
    const auto result = std::from_chars(first, last, value);
    if (result.ec != std::errc() || result.ptr == first) {
        return std::nullopt;
    }
    return value;
}

// The two steps are independent: the firewall is closed even without a Wi-Fi interface, and a
// failure to close it is logged but not retried.
void Application::OnLogOut(user::SessionId /*session*/)
{
    if (wifiInterface_) {
        wifiInterface_->RestoreNetwork();
    }
    if (!kesto::iptables::BlockUpdateAccess()) {
        LOG(WARNING) << "Unable to close firewall for sw update";
    }
}

}  // namespace korvan
