#pragma once

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/gas/Exception.h"

namespace korvan::core {

class StateDomainHeadError;

// Stand-in until the head-error states are built: shows the empty screen.
class AppStateHeadError : public AppState {
public:
    static constexpr const char* kName = "HeadError";

    AppStateHeadError(std::shared_ptr<AppComponents> components, StateDomainHeadError* domain,
                      const gas::Exception& exception);
    void OnEnter() override;
    const gas::Exception& GetException() const { return exception_; }

private:
    const gas::Exception& exception_;
};

}  // namespace korvan::core
