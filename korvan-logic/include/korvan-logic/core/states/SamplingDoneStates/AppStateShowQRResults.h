#pragma once

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan::core {

class StateDomainSamplingDone;

// Stand-in until the sampling result states are built: shows the empty screen.
class AppStateShowQRResults : public AppState {
public:
    static constexpr const char* kName = "ShowQRResults";

    AppStateShowQRResults(std::shared_ptr<AppComponents> components, StateDomainSamplingDone* domain,
                          std::unique_ptr<WritableSamplingStatus>& status);
    void OnEnter() override;
    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return status_; }

private:
    std::unique_ptr<WritableSamplingStatus>& status_;
};

}  // namespace korvan::core
