/*
 * Declares a confirmation step that takes part in web log-in and calibration while its screen is
 * shown. The run's record stays with whoever passed it in: the state works through a reference to
 * that owner's pointer.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateCalibrationAllowed.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan::core {

class StateDomainSamplingPrepare;

// Reminds the operator to insert the nutrient plate; "OK" confirms it.
class AppStateInsertPetriDish : public AppStateLoginAllowed, public AppStateCalibrationAllowed {
public:
    static constexpr const char* kName = "InsertNutrientPlate";
    static constexpr const char* kScreen = "InsertPetriScreen";

    AppStateInsertPetriDish(std::shared_ptr<AppComponents> components, StateDomainSamplingPrepare* domain,
                            std::unique_ptr<WritableSamplingStatus>& status);
    void OnEnter() override;
    void InitScreen() override;
    void OnOkButtonPressed();
    kesto::ErrorCode OnWebOpenSession(user::SessionId* session, const kesto::Binary& token) override;
    kesto::ErrorCode OnWebLogIn(user::SessionId session, const std::string& password) override;
    int GetLoginReadyState() const override;
    std::optional<std::string> TryTransitionTo(const std::string& domainName) override;
    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return status_; }

private:
    StateDomainSamplingPrepare* owner_;
    // A reference to the owning pointer, so a record that is replaced, reset or moved away is seen
    // here at once. That pointer must outlive this state, and it can be empty, so test it before
    // dereferencing.
    std::unique_ptr<WritableSamplingStatus>& status_;
};

}  // namespace korvan::core
