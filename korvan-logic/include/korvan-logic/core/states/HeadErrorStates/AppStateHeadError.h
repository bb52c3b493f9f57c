#pragma once

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainHeadError.h"
#include "korvan-logic/gas/Exception.h"

namespace korvan::core {

// Passes a head exception on to the error domain (code -82047 with the
// exception). Until the controller has carried that out, the head counts as in
// use and further head errors and the power button are turned away, so the
// first exception is the one shown.
class AppStateHeadError : public AppStateOf<AppStateHeadError, StateDomainHeadError> {
public:
    static constexpr const char* kName = "HeadError";

    AppStateHeadError(std::shared_ptr<AppComponents> components, StateDomainHeadError* domain,
                      const gas::Exception& exception);
    void OnEnter() override;
    bool IsSimpleHeadInUse() const override { return true; }
    void OnHeadError(const gas::Exception& exception) override;
    void OnPowerButtonPressed() override {}
    const gas::Exception& GetException() const { return exception_; }

private:
    gas::Exception exception_;
};

}  // namespace korvan::core
