#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace korvan {
class WritableSamplingStatus;
}

namespace korvan::core {

// A running sampling run: delay, blowing, further cycles and its end.
class StateDomainSamplingRunning : public StateDomainRegular {
public:
    static constexpr const char* kName = "SamplingRunning";

    StateDomainSamplingRunning(std::shared_ptr<AppComponents> components, AppController* controller,
                               std::unique_ptr<WritableSamplingStatus>&& status);
    ~StateDomainSamplingRunning() override;
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;
    virtual bool IsInteractive() const { return true; }

    void ChangeToStateSamplingStart();
    void ChangeToStateSamplingProgress();
    void ChangeToStateSamplingSqsWait();
    void ChangeToStateSamplingFinished();
    void ChangeToStateRemovePetriDish();
    void ChangeToStateSamplingNote();
    // Hand the record on to a done domain; it leaves this domain only when the
    // controller takes the change.
    void ChangeToDomainSamplingDone();
    void ChangeToDomainSamplingDoneNonInteractive();

    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return status_; }

protected:
    StateDomainSamplingRunning(std::shared_ptr<AppComponents> components, AppController* controller,
                               std::unique_ptr<WritableSamplingStatus>&& status, const std::string& name);

private:
    std::unique_ptr<WritableSamplingStatus> status_;
};

// The run started from the web.
class StateDomainSamplingRunningNonInteractive : public StateDomainSamplingRunning {
public:
    static constexpr const char* kName = "SamplingRunningNonInteractive";

    StateDomainSamplingRunningNonInteractive(std::shared_ptr<AppComponents> components, AppController* controller,
                                             std::unique_ptr<WritableSamplingStatus>&& status);
    bool IsInteractive() const override { return true; }
};

}  // namespace korvan::core
