#include "korvan-logic/core/states/DumpDialogStates/AppStateDumpDialog.h"

#include <utility>

#include <sigc++/adaptors/track_obj.h>

#include "korvan-logic/core/domains/StateDomainDumpDialog.h"
#include "korvan-logic/local_ui/Screen.h"

namespace korvan::core {

AppStateDumpDialog::AppStateDumpDialog(std::shared_ptr<AppComponents> components, StateDomainDumpDialog* domain) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    AppStateLoginAllowed(components),
    AppStateLogoutAllowed(components),
    AppStateSetNewPasswordAllowed(components),
    AppStateCalibrationAllowed(components),
    dumpDomain_(domain)
{
}

void AppStateDumpDialog::OnEnter()
{
    InitScreen();
}

void AppStateDumpDialog::InitScreen()
{
    if (!screen_) {
        return;
    }
    screen_->ShowBackupDataDialog(
        sigc::track_obj([this](const std::string&) { dumpDomain_->ChangeToStateBackupInProgress(); }, *this),
        sigc::track_obj([this](const std::string&) { dumpDomain_->ReturnToLastDomain(); }, *this));
}

void AppStateDumpDialog::OnExternalMemoryRemoved()
{
    dumpDomain_->ReturnToLastDomain();
}

}  // namespace korvan::core
