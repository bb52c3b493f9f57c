#include "korvan-logic/core/states/LeakTestStates/AppStateLeakTestAbortBase.h"

#include <sigc++/adaptors/hide.h>

#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/StateDomain.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan::core {

AppStateLeakTestAbortBase::AppStateLeakTestAbortBase() : audit_(components_->GetAudittrailWriter()) {}

AppStateLeakTestAbortBase::~AppStateLeakTestAbortBase() = default;

void AppStateLeakTestAbortBase::OnPowerButtonPressed()
{
    if (abortDialog_) {
        CloseAbortDialog();
        return;
    }
    if (!screen_) {
        return;
    }
    abortDialog_ = screen_->ShowAbortLeakTestDialog(
        sigc::hide(sigc::mem_fun(*this, &AppStateLeakTestAbortBase::AbortLeakTest)),
        sigc::hide(sigc::mem_fun(*this, &AppStateLeakTestAbortBase::CloseAbortDialog)));
    const auto head = components_->GetSimpleHeadController();
    const auto headState = head ? head->GetSimpleHeadState() : std::nullopt;
    if (headState == gas::SimpleHeadState::StartCalibrating && abortDialog_) {
        yesHidden_ = true;
        abortDialog_->HideLayer(kYesLayer);
        abortDialog_->Update();
    }
}

void AppStateLeakTestAbortBase::ShowAbortYesWhenBlowing()
{
    if (!abortDialog_ || !yesHidden_) {
        return;
    }
    const auto head = components_->GetSimpleHeadController();
    // A head that cannot tell its state keeps YES hidden until the next tick.
    if (head && head->GetSimpleHeadState() == gas::SimpleHeadState::Calibrating) {
        abortDialog_->ShowLayer(kYesLayer);
        abortDialog_->Update();
        yesHidden_ = false;
    }
}

void AppStateLeakTestAbortBase::AbortLeakTest()
{
    if (audit_) {
        audit_->Write(report::IAudittrailWriter::kCategoryTechnical, "Leak test was aborted by a user");
    }
    domain_->ChangeToDomainMenuScreen();
}

void AppStateLeakTestAbortBase::CloseAbortDialog()
{
    abortDialog_.reset();
    yesHidden_ = false;
    ShowStateScreen();
}

}  // namespace korvan::core
