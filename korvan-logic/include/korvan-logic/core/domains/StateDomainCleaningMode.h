/*
 * Declares a regular domain for the head's cleaning mode that supplies only an initial state and
 * adds no state changes of its own.
 */
#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace korvan::core {

// Cleaning mode of the sampling head.
class StateDomainCleaningMode : public StateDomainRegular {
public:
    static constexpr const char* kName = "CleaningMode";

    StateDomainCleaningMode(std::shared_ptr<AppComponents> components, AppController* controller);
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;
};

}  // namespace korvan::core
