#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingDelay.h"

#include <libintl.h>

#include <cmath>
#include <string>

#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan::core {

void AppStateSamplingDelay::OnEnter()
{
    const auto& status = GetStatus();
    if (!status) {
        return;
    }
    const std::chrono::seconds delay = status->GetInitialDelay();
    if (delay.count() <= 0) {
        GetDomain().ChangeToStateSamplingStart();
        return;
    }
    auto countDown = std::make_shared<kesto::CountDown>();
    countDown->total = delay;
    countDown->start = GetMonotonicSeconds();
    const auto& point = status->GetCalibrationPoint();
    const std::string volume = std::to_string(static_cast<long long>(std::trunc(status->GetVolume()))) + " L";
    ShowProgressScreen(gettext("DELAY"), countDown,
                       sigc::mem_fun(*this, &AppStateSamplingDelay::OnPowerButtonPressed), -1, -1, "",
                       point ? point->GetLidType() : std::string(), volume,
                       kesto::FormatDurationMinutesSeconds(delay));
}

bool AppStateSamplingDelay::UpdateScreen()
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

void AppStateSamplingDelay::OnTimeElapsed()
{
    GetDomain().ChangeToStateSamplingStart();
}

}  // namespace korvan::core
