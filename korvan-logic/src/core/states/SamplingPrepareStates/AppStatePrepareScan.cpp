/*
 * Holds what the preparation steps share. The prepare functions tell whether a step is switched on
 * and guard web logins and domain changes, judging by the sampling record that the calling state
 * passes in. The class template serves the scan states: it looks up the concrete state's screen,
 * shows it with its prompt, and turns a scanned code into a success or an error layer.
 */
#include "korvan-logic/core/states/SamplingPrepareStates/AppStatePrepareScan.h"

#include "kesto-settings/SettingsNode.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/states/SamplingPrepareStates/AppStateScanLid.h"
#include "korvan-logic/core/states/SamplingPrepareStates/AppStateScanPetriDish.h"
#include "korvan-logic/core/states/SamplingPrepareStates/AppStateScanSamplingLocation.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"

namespace korvan::core {

namespace prepare {

bool IsStepEnabled(const AppComponents& components, const char* setting)
{
    const auto settings = components.GetSettings();
    // Without settings a step counts as switched on, so it is shown rather than silently left out.
    if (!settings || !settings->GetSettingsRepository()) {
        return true;
    }
    return settings->GetSettingsRepository()->GetSettings().GetValue<bool>(setting);
}

kesto::ErrorCode GuardedOpenSession(AppStateLoginAllowed& state, const WritableSamplingStatus* status,
                                    user::SessionId* session, const kesto::Binary& token)
{
    if (status != nullptr && status->IsUnused()) {
        // The qualified name calls the base version directly. A plain virtual call would land in
        // the state's override, which calls this guard again, without end.
        return state.AppStateLoginAllowed::OnWebOpenSession(session, token);
    }
    LOG(INFO) << "Can only login while no sampling actions have been done.";
    return AppState::kOpenSessionNotAllowed;
}

kesto::ErrorCode GuardedLogIn(AppStateLoginAllowed& state, const WritableSamplingStatus* status,
                              user::SessionId session, const std::string& password)
{
    if (status == nullptr || status->IsUnused()) {
        return state.AppStateLoginAllowed::OnWebLogIn(session, password);
    }
    LOG(INFO) << "Web login refused: a sampling run is being prepared";
    return AppStateLoginAllowed::kLoginNotAllowed;
}

int GuardedLoginReadyState(const AppStateLoginAllowed& state, const WritableSamplingStatus* status)
{
    if (status == nullptr || status->IsUnused()) {
        // Qualified for the same reason as in the other guards: the override itself calls this
        // function.
        return state.AppStateLoginAllowed::GetLoginReadyState();
    }
    return 0;
}

// Returns nullopt when the change is accepted, otherwise the text of the refusal.
std::optional<std::string> GuardedTransition(const AppState& state, StateDomain& domain,
                                             const WritableSamplingStatus* status, const std::string& domainName)
{
    if (status != nullptr && status->IsUnused()) {
        if (domain.TransitionToRequestedOrDefaultDomain()) {
            return std::nullopt;
        }
        // A domain the web may not ask for: say so rather than accept and do nothing.
        return "It is not possible to change to " + domainName + " from " + state.GetName() + " in " +
               domain.GetName();
    }
    LOG(ERROR) << "Web tried to change the domain to " << domainName << " from " << state.GetName() << " in "
               << domain.GetName();
    return "Sampling has started, it is not possible to change to " + domainName + " from " + state.GetName() +
           " in " + domain.GetName();
}

}  // namespace prepare

template <class Self>
AppStatePrepareScan<Self>::AppStatePrepareScan(std::shared_ptr<AppComponents> components,
                                               StateDomainSamplingPrepare* domain) :
    Base(std::move(components), domain)
{
    if (const auto repository = this->components_->GetSvgScreenRepository()) {
        // kScreen belongs to the class Self and not to an object, so it can be read here although
        // the derived part is not constructed yet.
        screenHandler_ = repository->GetScreen(Self::kScreen);
    }
}

template <class Self>
void AppStatePrepareScan<Self>::InitScreen()
{
    if (!screenHandler_) {
        return;
    }
    screenHandler_->ShowWithVisibility({{"$[Text]", true}, {"$[Success]", false}, {"$[Error]", false}});
}

template <class Self>
bool AppStatePrepareScan<Self>::CheckBarcode(const std::string& code)
{
    // The code's content is not judged here: "PLATE1" is accepted and shows the success layer, ""
    // is refused and shows the error layer. The verdict is the same when there is no screen.
    const bool accepted = !code.empty();
    if (screenHandler_) {
        screenHandler_->HideLayer("$[Text]");
        if (accepted) {
            screenHandler_->ShowLayer("$[Success]");
            screenHandler_->HideLayer("$[Error]");
        } else {
            screenHandler_->ShowLayer("$[Error]");
        }
        screenHandler_->Update();
    }
    return accepted;
}

// The member functions are defined in this source file, so each concrete scan state needs its
// instantiation here; a new one without it would fail to link.
template class AppStatePrepareScan<AppStateScanPetriDish>;
template class AppStatePrepareScan<AppStateScanLid>;
template class AppStatePrepareScan<AppStateScanSamplingLocation>;

}  // namespace korvan::core
