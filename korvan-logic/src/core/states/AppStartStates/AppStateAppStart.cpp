#include "korvan-logic/core/states/AppStartStates/AppStateAppStart.h"

#include "kesto-power/IPowerManager.h"
#include "kesto-utils/Log.h"
#include "core/states/MenuScreenStates/MenuAccess.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainAppStart.h"

namespace korvan::core {

void AppStateAppStart::OnEnter()
{
    const auto powerManager = components_->GetPowerManager();
    if (powerManager && !powerManager->IsPowerEnableHigh()) {
        LOG(INFO) << "Power enable is low: powering off";
        GetDomain().ChangeToDomainPowerOff();
        return;
    }
    // Every way to START comes through here (a result's OK, the menu's
    // sampling entry, a login's end, the start-up): a login whose user runs
    // nothing goes where its own menu goes, whatever screen led here.
    switch (RunAccessOf(*components_)) {
    case RunAccess::kAllowed:
        GetDomain().ChangeToDomainSamplingPrepare();
        return;
    case RunAccess::kLoginFirst:
        GetDomain().ChangeToDomainLogin();
        return;
    case RunAccess::kRefused:
        LOG(INFO) << "The user logged in starts no run: to the menu";
        GetDomain().ChangeToDomainMenuScreen();
        return;
    }
}

}  // namespace korvan::core
