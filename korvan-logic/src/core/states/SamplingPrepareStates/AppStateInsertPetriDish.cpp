/*
 * Reminds the user to insert the plate and waits for OK before going on to the lid scan. On entry
 * a setting decides whether the reminder is shown or passed over. Web logins and web requests for
 * another domain go through the shared prepare guards, which decide by the sampling record that
 * this state reaches through its domain's pointer.
 */
#include "korvan-logic/core/states/SamplingPrepareStates/AppStateInsertPetriDish.h"

#include <utility>

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainSamplingPrepare.h"
#include "korvan-logic/core/states/SamplingPrepareStates/AppStatePrepareScan.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan::core {

// The record's unique_ptr comes in by reference and stays with its owner, so this state sees at
// once when the record is handed over. components is copied for AppState because the next two
// bases still need it.
AppStateInsertPetriDish::AppStateInsertPetriDish(std::shared_ptr<AppComponents> components,
                                                 StateDomainSamplingPrepare* domain,
                                                 std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    AppStateLoginAllowed(components),
    AppStateCalibrationAllowed(components),
    owner_(domain),
    status_(status)
{
}

void AppStateInsertPetriDish::OnEnter()
{
    // A skipped step leaves no audit entry, since the entry is written in the OK handler and not
    // here.
    if (!prepare::IsStepEnabled(*components_, "ShowReminderScreenInsertPetriDish")) {
        owner_->ChangeToStateScanLid();
        return;
    }
    InitScreen();
}

void AppStateInsertPetriDish::InitScreen()
{
    const auto repository = components_->GetSvgScreenRepository();
    if (!repository) {
        return;
    }
    repository->GetScreen(kScreen)->ShowWithCallbacks(
        {{"OK", sigc::hide(sigc::mem_fun(*this, &AppStateInsertPetriDish::OnOkButtonPressed))}});
}

void AppStateInsertPetriDish::OnOkButtonPressed()
{
    if (audittrailWriter_) {
        audittrailWriter_->Write(prepare::kAuditCategoryTechnical, "Agar plate inserted");
    }
    owner_->ChangeToStateScanLid();
}

kesto::ErrorCode AppStateInsertPetriDish::OnWebOpenSession(user::SessionId* session, const kesto::Binary& token)
{
    // get() lends the record to the guard for this call; ownership does not move.
    return prepare::GuardedOpenSession(*this, status_.get(), session, token);
}

kesto::ErrorCode AppStateInsertPetriDish::OnWebLogIn(user::SessionId session, const std::string& password)
{
    return prepare::GuardedLogIn(*this, status_.get(), session, password);
}

int AppStateInsertPetriDish::GetLoginReadyState() const
{
    return prepare::GuardedLoginReadyState(*this, status_.get());
}

std::optional<std::string> AppStateInsertPetriDish::TryTransitionTo(const std::string& domainName)
{
    return prepare::GuardedTransition(*this, *owner_, status_.get(), domainName);
}

}  // namespace korvan::core
