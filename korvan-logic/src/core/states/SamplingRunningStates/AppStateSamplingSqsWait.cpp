#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingSqsWait.h"

#include <libintl.h>

#include "kesto-utils/Log.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "SamplingRunTexts.h"

namespace korvan::core {

void AppStateSamplingSqsWait::OnEnter()
{
    const auto& status = GetStatus();
    if (!status) {
        return;
    }
    // A new count-down at every entry: coming back from a subroutine waits the
    // full time again.
    auto countDown = std::make_shared<kesto::CountDown>();
    countDown->total = status->GetDelayBetweenCycles();
    countDown->start = GetMonotonicSeconds();
    ShowProgressScreen(gettext("SQS WAITING"), countDown,
                       sigc::mem_fun(*this, &AppStateSamplingSqsWait::OnPowerButtonPressed),
                       status->GetCompletedCycles(), status->GetCycles(), "", RunLidText(*status),
                       RunVolumeText(*status), RunDelayText(*status));
}

bool AppStateSamplingSqsWait::UpdateScreen()
{
    const auto& status = GetStatus();
    if (status && status->errorCode) {
        LOG(ERROR) << "Change to sampling finished because of error";
        GetDomain().ChangeToStateSamplingFinished();
        return false;
    }
    // The dialog lies over the progress screen: keep counting, draw nothing.
    if (IsCancelDialogShown()) {
        if (GetRemaining().count() <= 0) {
            OnTimeElapsed();
            return false;
        }
        return true;
    }
    return AppStateProgress::UpdateScreen();
}

void AppStateSamplingSqsWait::OnTimeElapsed()
{
    GetDomain().ChangeToStateSamplingStart();
}

}  // namespace korvan::core
