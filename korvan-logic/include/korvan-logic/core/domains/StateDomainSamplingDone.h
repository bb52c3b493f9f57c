/*
 * Takes over the status record of a finished run and keeps it while the result is shown. The
 * record is moved in through the constructor and destroyed with the domain, so a reference from
 * GetStatus must not be used after that.
 */
#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace korvan {
class WritableSamplingStatus;
}

namespace korvan::core {

// The result of a finished run; the run's record ends with this domain.
class StateDomainSamplingDone : public StateDomainRegular {
public:
    static constexpr const char* kName = "SamplingDone";

    StateDomainSamplingDone(std::shared_ptr<AppComponents> components, AppController* controller,
                            std::unique_ptr<WritableSamplingStatus>&& status);
    // Defined out of line because the record's type is only forward-declared here, and unique_ptr
    // needs the complete type to delete it.
    ~StateDomainSamplingDone() override;
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;
    virtual bool IsInteractive() const { return true; }

    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return status_; }

protected:
    // Lets a derived domain pass its own name.
    StateDomainSamplingDone(std::shared_ptr<AppComponents> components, AppController* controller,
                            std::unique_ptr<WritableSamplingStatus>&& status, const std::string& name);

private:
    std::unique_ptr<WritableSamplingStatus> status_;
};

// Entered when the plate-removal reminder is skipped.
class StateDomainSamplingDoneNonInteractive : public StateDomainSamplingDone {
public:
    static constexpr const char* kName = "SamplingDoneNonInteractive";

    StateDomainSamplingDoneNonInteractive(std::shared_ptr<AppComponents> components, AppController* controller,
                                          std::unique_ptr<WritableSamplingStatus>&& status);
    bool IsInteractive() const override { return true; }
};

}  // namespace korvan::core
