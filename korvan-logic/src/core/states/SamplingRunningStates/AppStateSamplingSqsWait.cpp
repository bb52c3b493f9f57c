/*
 * Holds a run of several cycles between two of them. Entering shows a progress screen with a
 * count-down over the configured pause, each tick goes through UpdateRunCountDown, and the elapsed
 * time leads back to the start state for the next cycle.
 */
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingSqsWait.h"

#include <libintl.h>

#include "kesto-utils/Log.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "RunCountDown.h"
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
    // Monotonic seconds, so setting the wall clock neither shortens nor stretches the pause.
    countDown->start = GetMonotonicSeconds();
    ShowProgressScreen(gettext("SQS WAITING"), countDown,
                       sigc::mem_fun(*this, &AppStateSamplingSqsWait::OnPowerButtonPressed),
                       status->GetCompletedCycles(), status->GetCycles(), "", RunLidText(*status),
                       RunVolumeText(*status), RunDelayText(*status));
}

bool AppStateSamplingSqsWait::UpdateScreen()
{
    return UpdateRunCountDown(*this, GetDomain());
}

void AppStateSamplingSqsWait::OnTimeElapsed()
{
    GetDomain().ChangeToStateSamplingStart();
}

}  // namespace korvan::core
