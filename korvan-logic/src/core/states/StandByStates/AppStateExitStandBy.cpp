/*
 * Wakes the device, or hands it to power-off when the real-time clock alarm did the waking.
 * OnEnter runs the whole path in one call: LCD on, optional alarm check, alarm cleared, then
 * ExitStandBy restores screen, power mode and brightness and leaves for the next domain. The check
 * has to come before the clearing, because both use the same alarm file and a cleared alarm reads
 * as empty, just like one that has fired.
 */
#include "korvan-logic/core/states/StandByStates/AppStateExitStandBy.h"

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <utility>

#include <easylogging++.h>

#include "kesto-power/IPowerManager.h"
#include "kesto-settings/SettingsNode.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainStandBy.h"
#include "korvan-logic/core/states/PowerOffStates/WebDomainCheck.h"
#include "korvan-logic/device/DisplayManager.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"

namespace korvan::core {

AppStateExitStandBy::AppStateExitStandBy(std::shared_ptr<AppComponents> components, StateDomainStandBy* domain,
                                         bool rtcCheck) :
    AppState(std::move(components), domain, kName),
    standByDomain_(domain),
    rtcCheck_(rtcCheck)
{
}

// The part after the root must stay relative: joining an absolute path would discard the root. A
// root of "/" gives "/sys/class/rtc/rtc0/wakealarm".
std::string AppStateExitStandBy::WakeAlarmPath() const
{
    const std::string root = configurations_ ? configurations_->GetPowerManager().GetSysfsRoot() : "/";
    return (std::filesystem::path(root) / "sys/class/rtc/rtc0/wakealarm").string();
}

void AppStateExitStandBy::OnEnter()
{
    if (const auto display = Display()) {
        display->SetLcdOn(true);
    }
    if (rtcCheck_ && HasBeenWokenUpViaRtc()) {
        domain_->ChangeToDomainPowerOff();
        return;
    }
    ClearRtcWakeup();
    ExitStandBy();
}

// Ignored: the device is already on its way out of stand-by.
void AppStateExitStandBy::OnPowerButtonPressed()
{
}

std::optional<std::string> AppStateExitStandBy::TryTransitionTo(const std::string& domainName)
{
    return RefuseUnreachableDomain(domainName, GetName(), domain_->GetName());
}

// If the file cannot be opened, the wake-up counts as an ordinary one, so an unreadable alarm does
// not switch the device off.
bool AppStateExitStandBy::HasBeenWokenUpViaRtc()
{
    const std::string path = WakeAlarmPath();
    std::ifstream alarm(path);
    if (!alarm) {
        LOG(ERROR) << "Unable to open the file " << std::quoted(path);
        return false;
    }
    // A pending alarm still holds its time; an empty file means it has fired.
    std::string word;
    return !(alarm >> word);
}

void AppStateExitStandBy::ClearRtcWakeup()
{
    const std::string path = WakeAlarmPath();
    std::ofstream alarm(path, std::ios::trunc);
    if (!alarm) {
        LOG(ERROR) << "Unable to open the file " << std::quoted(path);
        return;
    }
    alarm << 0 << std::flush;
}

void AppStateExitStandBy::ExitStandBy()
{
    if (screen_) {
        screen_->SetBlackScreenHidden(true);
        screen_->ShowEmptyScreen();
    }
    components_->GetPowerManager()->SwitchToOn();
    const auto display = Display();
    const auto settings = components_->GetSettings();
    if (display && settings) {
        display->SetBacklight(settings->GetSettingsRepository()->GetSettings().GetValue<float>("DisplayBrightness"));
    }
    // With no domain to go to, the device returns to stand-by instead of staying on an empty
    // screen.
    if (!domain_->TransitionToRequestedOrDefaultDomain()) {
        LOG(ERROR) << "Failed to transition to requested or default domain";
        standByDomain_->ChangeToStateEnterStandBy();
    }
}

}  // namespace korvan::core
