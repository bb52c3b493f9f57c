/*
 * Shows the instrument's identity, versions, label, site and network addresses, and renews them
 * while the state is active. Entering draws the values, binds OK and starts a timer, whose every
 * turn collects the values again. Pausing drops that timer, and resuming goes through the whole
 * entry again. OK and the power button both lead back to the main menu.
 */
#include "korvan-logic/core/states/MenuScreenStates/AppStateInstrumentInfo.h"

#include <utility>

#include "MenuAccess.h"
#include <vector>

#include "kesto-linux/NetworkInterfaces.h"
#include "kesto-settings/SettingsNode.h"
#include "kesto-utils/IMainloop.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainMenuScreen.h"
#include "korvan-logic/core/states/MenuScreenStates/AppStateMenuScreen.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "korvan-logic/settings/ComponentRecords.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/settings/VersionInformation.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

namespace {
constexpr std::chrono::milliseconds kRefreshPeriod{1000};
}

// Without a screen repository the screen pointer stays null; the drawing code tests it, so the
// state also runs without a display.
AppStateInstrumentInfo::AppStateInstrumentInfo(std::shared_ptr<AppComponents> components,
                                               StateDomainMenuScreen* domain) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    AppStateLogoutAllowed(components),
    AppStateLoginAllowed(components),
    menuDomain_(domain),
    infoScreen_(components->GetSvgScreenRepository() ? components->GetSvgScreenRepository()->GetScreen(kName)
                                                     : nullptr)
{
}

AppStateInstrumentInfo::~AppStateInstrumentInfo() = default;

void AppStateInstrumentInfo::OnEnter()
{
    InitScreen();
}

void AppStateInstrumentInfo::OnPause()
{
    // Gives up the timer task; OnReEnter gets a new one through InitScreen.
    refreshTask_.reset();
}

void AppStateInstrumentInfo::OnReEnter()
{
    OnEnter();
}

void AppStateInstrumentInfo::OnPowerButtonPressed()
{
    menuDomain_->ChangeToStateMenuScreen();
}

// A login from the web leaves this screen as it is.
void AppStateInstrumentInfo::OnWebLoggedIn()
{
}

std::optional<std::string> AppStateInstrumentInfo::TryTransitionTo(const std::string& domainName)
{
    return TransitionFromMenuDomain(*domain_, GetName(), domainName);
}

std::map<std::string, std::string> AppStateInstrumentInfo::CollectValues() const
{
    // A component that is absent leaves its keys out of the map, so callers must not count on any
    // of them being there.
    std::map<std::string, std::string> values;
    if (const auto info = components_->GetComponentsInfo()) {
        values["serial"] = info->GetHwSerialNumber();
    }
    if (const auto versions = components_->GetVersionInfo()) {
        values["version"] = versions->GetBaseSwVersion();
        values["model"] = versions->GetDeviceName();
        values["comb_hw_version"] = versions->GetHwVersion("_");
    }
    if (const auto settings = components_->GetSettings()) {
        values["label"] = settings->GetSettingsRepository()->GetSettings().GetValue<std::string>("InstrumentLabel");
    }
    if (const auto users = components_->GetUserManager()) {
        values["user_site"] = users->GetSiteId();
    }
    const auto interfaces = kesto::GetNetworkInterfaces({"eth0", "eth1", "usb0", "usb1", "wlan0"});
    for (const auto& [name, data] : interfaces) {
        // An interface without data still gets its key, with an empty text: if wlan0 has none, the
        // map holds "wlan0" with "" instead of lacking the entry.
        values[name] = data ? data->ipv4Address : std::string();
    }
    return values;
}

// The result is true on every path, so a turn skipped under a dialog looks to the timer no
// different from one that drew.
bool AppStateInstrumentInfo::Refresh()
{
    // Under a dialog the screen is not this state's: nothing is read or drawn
    // until it resumes.
    if (IsDomainPaused()) {
        return true;
    }
    if (infoScreen_) {
        infoScreen_->SetValues(CollectValues());
        infoScreen_->Show();
    }
    return true;
}

void AppStateInstrumentInfo::InitScreen()
{
    // The values are put in before the keys are bound, so the first picture already carries them
    // instead of waiting one period for the timer.
    Refresh();
    if (infoScreen_) {
        infoScreen_->ShowWithCallbacks(
            {{"OK", TrackedKey(*this, [this] { menuDomain_->ChangeToStateMenuScreen(); })}});
    }
    // The old task goes first, so a repeated entry never holds two, and without a main loop none
    // is left over. The callback captures this state, which is why the task is kept as its member.
    refreshTask_.reset();
    if (const auto mainloop = components_->GetMainloop()) {
        refreshTask_ = mainloop->CreateTimerTask([this]() { return Refresh(); }, kRefreshPeriod);
    }
}

}  // namespace korvan::core
