#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace korvan {
class WritableSamplingStatus;
}

namespace korvan::core {

// Preparation of a sampling run: plate, lid, location and settings. Makes the
// run's status record, which its states fill.
class StateDomainSamplingPrepare : public StateDomainRegular {
public:
    static constexpr const char* kName = "SamplingPrepare";

    StateDomainSamplingPrepare(std::shared_ptr<AppComponents> components, AppController* controller);
    ~StateDomainSamplingPrepare() override;
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;

    void ChangeToStateInsertPetriDish();
    void ChangeToStateScanLid();
    void ChangeToStateScanSamplingLocation();
    void ChangeToStateSamplingSettings();
    // Hands the record on to the running domain. The record leaves this domain
    // only when the controller takes the change.
    void ChangeToDomainSamplingRunning();

    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return status_; }

private:
    std::unique_ptr<WritableSamplingStatus> status_;
};

}  // namespace korvan::core
