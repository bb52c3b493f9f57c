#pragma once

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan::core {

class StateDomainSamplingRunning;

// Stand-in until the running sampling states are built: shows the empty screen.
class AppStateSamplingNote : public AppStateGas {
public:
    static constexpr const char* kName = "SamplingNote";

    AppStateSamplingNote(std::shared_ptr<AppComponents> components, StateDomainSamplingRunning* domain,
                         std::unique_ptr<WritableSamplingStatus>& status);
    void OnEnter() override;
    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return status_; }

private:
    std::unique_ptr<WritableSamplingStatus>& status_;
};

}  // namespace korvan::core
