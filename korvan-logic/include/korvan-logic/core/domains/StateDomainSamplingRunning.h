#pragma once

#include "korvan-logic/core/Bracket.h"
#include "korvan-logic/core/StateDomain.h"

namespace kesto {
class IPowerManager;
class LedStatusToken;
}  // namespace kesto
namespace korvan {
class Buzzer;
class WritableSamplingStatus;
}  // namespace korvan

namespace korvan::core {

// A running sampling run: delay, blowing, further cycles and its end. While it
// runs the power state machine is in sampling and the status LED shows busy.
class StateDomainSamplingRunning : public StateDomainRegular {
public:
    static constexpr const char* kName = "SamplingRunning";

    StateDomainSamplingRunning(std::shared_ptr<AppComponents> components, AppController* controller,
                               std::unique_ptr<WritableSamplingStatus>&& status);
    ~StateDomainSamplingRunning() override;
    // Busy indication, power sampling state, then the first state.
    void OnEnter() override;
    // Ends the power sampling state before the current state's exit. The busy
    // indication lasts until the domain is destroyed.
    void OnExit() override;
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

    // The sequences of the "Buzzer" configuration.
    void PlaySamplingSuccessSound();
    void PlaySamplingWarningSound();
    void PlaySamplingFailureSound();

    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return status_; }

protected:
    StateDomainSamplingRunning(std::shared_ptr<AppComponents> components, AppController* controller,
                               std::unique_ptr<WritableSamplingStatus>&& status, const std::string& name);

private:
    std::unique_ptr<WritableSamplingStatus> status_;
    kesto::IPowerManager* powerManager_;
    std::shared_ptr<kesto::LedStatusToken> busyIndication_;
    // Ends the power manager's sampling period.
    Bracket samplingPeriod_;
    std::shared_ptr<Buzzer> buzzer_;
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
