#pragma once

#include <memory>

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan::core {

class StateDomainSamplingRunning;

// Every run passes here once it has ended. Routes it by its result, with the
// matching tone:
//
//   result                                   tone     next
//   SUCCESS, SUCCESS_WITH_WARNING            success  plate-removal reminder
//   ABORTED                                  failure  sampling note
//   FAILED, FAILED_TO_START_HEAD,
//   FAILED_ON_HEAD_ERROR, FAILED_USER_INDICATED failure "SamplingDone"
//   anything else (UNKNOWN .. WARNING)       failure  "SamplingDone"
//
// Shows nothing: the previous screen stays until the next state draws.
class AppStateSamplingFinished : public AppStateGas {
public:
    static constexpr const char* kName = "SamplingFinished";

    AppStateSamplingFinished(std::shared_ptr<AppComponents> components, StateDomainSamplingRunning* domain,
                             std::unique_ptr<WritableSamplingStatus>& status);
    void OnEnter() override;
    // The run has ended: a fault arriving before the next state takes over is
    // kept with the run, so the run is still archived before it is shown.
    void OnError(kesto::ErrorCode code) override;
    void OnHeadError(const gas::Exception& exception) override;
    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return status_; }

private:
    StateDomainSamplingRunning* owner_;
    std::unique_ptr<WritableSamplingStatus>& status_;
};

}  // namespace korvan::core
