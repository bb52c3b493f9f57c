/*
 * Asks whether to back up to the stick that was plugged in. One callback moves on to the backup
 * state, the other returns to the last domain, as does pulling the stick out. The question is
 * shown first, then unfinished builds are removed from the stick, before a new backup can start
 * one of its own.
 */
#include "korvan-logic/core/states/DumpDialogStates/AppStateDumpDialog.h"

#include <utility>

#include <sigc++/adaptors/track_obj.h>

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainDumpDialog.h"
#include "korvan-logic/core/states/DumpDialogStates/AppStateBackupInProgress.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/settings/Archiver.h"

namespace korvan::core {

// The first base gets a copy made on the spot, because the bases after it still need the pointer.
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
    // A stick just seen may carry what a crash left of a backup being built.
    const auto archiver = components_->GetArchiver();
    // StickDirectory() applies the same checks as the backup, so nothing is removed from a mount
    // point that a backup would refuse.
    if (const auto stick = AppStateBackupInProgress::StickDirectory(*components_, configurations_.get()); stick && archiver) {
        archiver->RemoveUnfinishedBuilds(*stick);
    }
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
