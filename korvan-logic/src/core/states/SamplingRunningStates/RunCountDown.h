#pragma once

#include "kesto-utils/Log.h"
#include "korvan-logic/core/mixins/AppStateProgress.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan::core {

// One tick of a run's count-down state (the delay before the first cycle, the
// wait between cycles): an error ends the run; while the cancel dialog lies
// over the progress screen the time keeps running but nothing is drawn.
template <class State, class Domain>
bool UpdateRunCountDown(State& state, Domain& domain)
{
    const auto& status = state.GetStatus();
    if (status && status->errorCode) {
        LOG(ERROR) << "Change to sampling finished because of error";
        domain.ChangeToStateSamplingFinished();
        return false;
    }
    if (state.IsCancelDialogShown()) {
        if (state.GetRemaining().count() <= 0) {
            state.OnTimeElapsed();
            return false;
        }
        return true;
    }
    return state.AppStateProgress::UpdateScreen();
}

}  // namespace korvan::core
