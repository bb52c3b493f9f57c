/*
 * Lets the user choose the parameters of a run and start it. Entry first runs the simple head's
 * initialization as a subroutine; the screen is filled when control comes back through the
 * re-entry call. While the state lives, settings signals keep the approval notice current. Start
 * writes the chosen parameters into the domain's sampling record and then asks for the running
 * domain, so the record must still be there when Start is touched.
 */
#include "korvan-logic/core/states/SamplingPrepareStates/AppStateSamplingSettings.h"

#include <utility>
#include <vector>

#include "kesto-power/IPowerManager.h"
#include "kesto-settings/SettingsNode.h"
#include "kesto-utils/Log.h"
#include "core/states/MenuScreenStates/MenuAccess.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainSamplingPrepare.h"
#include "korvan-logic/core/states/SamplingPrepareStates/AppStatePrepareScan.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/local_ui/SamplingSettingsScreen.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

AppStateSamplingSettings::AppStateSamplingSettings(std::shared_ptr<AppComponents> components,
                                                   StateDomainSamplingPrepare* domain,
                                                   std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    AppStateLoginAllowed(components),
    AppStateCalibrationAllowed(components),
    owner_(domain),
    status_(status)
{
    // The screen may be absent; settingsScreen_ then stays empty and the methods that draw test it
    // first.
    if (screen_) {
        settingsScreen_ = screen_->GetSamplingSettingsScreen();
    }
    if (settings_ && settings_->GetSettingsRepository()) {
        auto& repository = *settings_->GetSettingsRepository();
        // Tracked: the slots end with the state.
        repository.settingChanged.Connect(sigc::hide(sigc::mem_fun(*this, &AppStateSamplingSettings::OnSettingsChanged)));
        repository.settingsValidated.Connect(sigc::mem_fun(*this, &AppStateSamplingSettings::OnSettingsValidated));
    }
}

void AppStateSamplingSettings::OnEnter()
{
    // Nothing is drawn here. The head's calibration points and validity are read in InitScreen,
    // which runs on re-entry, after the subroutine.
    owner_->EnterSubroutineDomainSimpleHeadInitialization(false);
}

void AppStateSamplingSettings::OnReEnter()
{
    InitScreen();
}

void AppStateSamplingSettings::OnPowerButtonPressed()
{
    owner_->ChangeToDomainMenuScreen();
}

void AppStateSamplingSettings::InitScreen()
{
    if (!settingsScreen_ || !settings_) {
        return;
    }
    const auto powerManager = components_->GetPowerManager();
    // A missing power manager counts as an empty battery, so the doubt goes against starting.
    settingsScreen_->SetInsufficientBattery(!powerManager || powerManager->GetSamplingsLeft() == 0);

    // A point without a positive flow cannot give a sampling time: never offer it.
    std::vector<std::shared_ptr<gas::CalibrationPoint>> points;
    if (headController_) {
        for (auto& point : headController_->GetCalibrationPoints()) {
            if (point && point->GetFlowRate() > 0.0F) {
                // With flows of 0 and 100 only the second point is kept. Moving out of the loop
                // variable is fine because the vector looped over is a temporary.
                points.push_back(std::move(point));
            }
        }
    }
    auto& publicSettings = settings_->GetSettingsRepository()->GetSettings();
    settingsScreen_->Show(points, settings_->GetVolumes(), publicSettings["SQSMode"], settings_->GetDelays(),
                          sigc::mem_fun(*this, &AppStateSamplingSettings::OnStartSampling));
    UpdateCalibrationStatus();
    // Both handlers are called because each sets the notice in one direction only. A waiting
    // change makes the first raise it, no waiting change makes the second clear it, so together
    // they bring the screen to the present state.
    OnSettingsChanged();
    OnSettingsValidated();

    // Only a real user may take the approval on himself: a session without one
    // (nobody logged in) never gets the service engineer's Start.
    bool canApprove = false;
    if (loginService_ && userManager_) {
        const auto session = loginService_->GetSessionId();
        canApprove = session != 0 && userManager_->GetUniqueName(session).has_value() &&
                     userManager_->IsUserOfType(session, kesto::UserType::kServiceEngineer);
    }
    settingsScreen_->SetCanApproveSettings(canApprove);
    settingsScreen_->Refresh();
}

void AppStateSamplingSettings::UpdateCalibrationStatus()
{
    if (!settingsScreen_) {
        return;
    }
    const int behaviour = settings_->GetSettingsRepository()->GetSettings().GetValue<int>("ExpirationBehaviour");
    // With 0 the head's own validity is not consulted at all.
    if (behaviour == 0) {
        settingsScreen_->ShowCalibrationTrackedExternally();
        return;
    }
    const auto validity = headController_ ? headController_->GetRemainingValidity() : std::nullopt;
    // Without a head controller validity is empty, so the test stops at its first half and the
    // null controller is never dereferenced.
    if (!validity || headController_->HasLastCalibrationFailed()) {
        settingsScreen_->ShowCalibrationInvalid();
        return;
    }
    settingsScreen_->SetCalibrationValidity(*validity);
}

bool AppStateSamplingSettings::HasUnvalidatedChange() const
{
    return settings_ && settings_->GetSettingsRepository() &&
           settings_->GetSettingsRepository()->GetSettings().HasUnvalidatedChange();
}

// Can only raise the notice: a change that needs no approval leaves it as it was. Lowering it is
// left to OnSettingsValidated.
void AppStateSamplingSettings::OnSettingsChanged()
{
    if (settingsScreen_ && HasUnvalidatedChange()) {
        settingsScreen_->SetApprovalRequired(true);
    }
}

void AppStateSamplingSettings::OnSettingsValidated()
{
    // The flag is asked again instead of trusting the signal, so the notice stays up while a
    // change still waits.
    if (settingsScreen_ && !HasUnvalidatedChange()) {
        settingsScreen_->SetApprovalRequired(false);
    }
}

// Called by the screen with the values chosen there. The checks come before the record is touched,
// so a refused Start leaves it unchanged.
void AppStateSamplingSettings::OnStartSampling(std::chrono::seconds initialDelay, float volume,
                                               std::shared_ptr<gas::CalibrationPoint> point,
                                               std::chrono::seconds delayBetweenCycles, int cycles)
{
    // The record left with the first Start; the domain change is still pending.
    if (!status_) {
        LOG(INFO) << "Sampling already handed over; Start ignored";
        return;
    }
    // The login of the moment of the touch decides: one that arrived since
    // the screen was shown, or whose user runs nothing, starts nothing, and
    // the screen goes where that login leads.
    if (RunAccessOf(*components_) != RunAccess::kAllowed) {
        LOG(WARNING) << "Start refused: the user logged in may not start a run";
        owner_->ChangeToDomainAppStart();
        return;
    }
    // The parameters must be written before the domain change is requested, because that request
    // takes the record away from this state.
    status_->SetParameters(initialDelay, volume, std::move(point), delayBetweenCycles, cycles);
    owner_->ChangeToDomainSamplingRunning();
}

kesto::ErrorCode AppStateSamplingSettings::OnWebOpenSession(user::SessionId* session, const kesto::Binary& token)
{
    return prepare::GuardedOpenSession(*this, status_.get(), session, token);
}

kesto::ErrorCode AppStateSamplingSettings::OnWebLogIn(user::SessionId session, const std::string& password)
{
    return prepare::GuardedLogIn(*this, status_.get(), session, password);
}

int AppStateSamplingSettings::GetLoginReadyState() const
{
    return prepare::GuardedLoginReadyState(*this, status_.get());
}

std::optional<std::string> AppStateSamplingSettings::TryTransitionTo(const std::string& domainName)
{
    return prepare::GuardedTransition(*this, *owner_, status_.get(), domainName);
}

}  // namespace korvan::core
