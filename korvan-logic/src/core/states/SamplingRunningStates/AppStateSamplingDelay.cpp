/*
 * Holds a run back for its initial delay, then hands it to the start state. OnEnter either skips
 * the wait or shows a countdown, and both ways out end in ChangeToStateSamplingStart.
 */
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingDelay.h"

#include <libintl.h>

#include "kesto-utils/Log.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "RunCountDown.h"
#include "SamplingRunTexts.h"

namespace korvan::core {

void AppStateSamplingDelay::OnEnter()
{
    const auto& status = GetStatus();
    if (!status) {
        return;
    }
    const std::chrono::seconds delay = status->GetInitialDelay();
    // A delay of zero or less moves on at once, so no progress screen is put up for it.
    if (delay.count() <= 0) {
        GetDomain().ChangeToStateSamplingStart();
        return;
    }
    auto countDown = std::make_shared<kesto::CountDown>();
    countDown->total = delay;
    countDown->start = GetMonotonicSeconds();
    ShowProgressScreen(gettext("DELAY"), countDown,
                       sigc::mem_fun(*this, &AppStateSamplingDelay::OnPowerButtonPressed), -1, -1, "",
                       RunLidText(*status), RunVolumeText(*status), RunDelayText(*status));
}

bool AppStateSamplingDelay::UpdateScreen()
{
    return UpdateRunCountDown(*this, GetDomain());
}

void AppStateSamplingDelay::OnTimeElapsed()
{
    GetDomain().ChangeToStateSamplingStart();
}

}  // namespace korvan::core
