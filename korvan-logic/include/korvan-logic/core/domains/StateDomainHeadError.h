/*
 * Keeps the exception the head reported for as long as the domain lives, and can lead on to the
 * error domain with a head exception.
 */
#pragma once

#include "korvan-logic/core/StateDomain.h"
#include "korvan-logic/gas/Exception.h"

namespace korvan::core {

// Shows an exception reported by the sampling head.
class StateDomainHeadError : public StateDomain {
public:
    static constexpr const char* kName = "HeadError";

    StateDomainHeadError(std::shared_ptr<AppComponents> components, AppController* controller,
                         const gas::Exception& exception);
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;

    void ChangeToDomainErrorWithHeadException(const gas::Exception& exception);

private:
    // Held by value, so it does not depend on the caller's object.
    gas::Exception exception_;
};

}  // namespace korvan::core
