#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace korvan::core {

// Subroutine that powers the sampling head and checks it; within one run it
// tries a firmware update at most once.
class StateDomainSimpleHeadInitialization : public StateDomainSubroutine {
public:
    static constexpr const char* kName = "SimpleHeadInitialization";

    StateDomainSimpleHeadInitialization(std::shared_ptr<AppComponents> components, AppController* controller,
                                        bool force);
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;

    void ChangeToStateSimpleHeadChecks();
    // Marks the update as tried first.
    void ChangeToStateSimpleHeadUpdate();
    void ChangeToStateCorrectEepromError();
    bool HasTriedUpdate() const { return updateTried_; }

private:
    bool force_;
    bool updateTried_ = false;
};

}  // namespace korvan::core
