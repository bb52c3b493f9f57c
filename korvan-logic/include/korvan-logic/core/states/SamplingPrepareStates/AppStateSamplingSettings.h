#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateCalibrationAllowed.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan::local_ui {
class SamplingSettingsScreen;
}

namespace korvan::core {

class StateDomainSamplingPrepare;

// The last step of preparing a run: powers the head, lets the operator choose
// lid and flow, volume or SQS programme and start delay, and hands the filled
// record to the running domain on Start. The screen withholds Start while the
// battery cannot carry a run or while a settings change waits for an approval
// the user may not give.
class AppStateSamplingSettings : public AppStateLoginAllowed, public AppStateCalibrationAllowed {
public:
    static constexpr const char* kName = "SamplingSettings";

    AppStateSamplingSettings(std::shared_ptr<AppComponents> components, StateDomainSamplingPrepare* domain,
                             std::unique_ptr<WritableSamplingStatus>& status);
    void OnEnter() override;
    void OnReEnter() override;
    void OnPowerButtonPressed() override;
    std::optional<std::string> TryTransitionTo(const std::string& domainName) override;
    bool IsSimpleHeadInUse() const override { return true; }
    kesto::ErrorCode OnWebOpenSession(user::SessionId* session, const kesto::Binary& token) override;
    kesto::ErrorCode OnWebLogIn(user::SessionId session, const std::string& password) override;
    int GetLoginReadyState() const override;
    void InitScreen() override;

    void OnStartSampling(std::chrono::seconds initialDelay, float volume, std::shared_ptr<gas::CalibrationPoint> point,
                         std::chrono::seconds delayBetweenCycles, int cycles);
    void UpdateCalibrationStatus();
    void OnSettingsChanged();
    void OnSettingsValidated();

    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return status_; }

private:
    bool HasUnvalidatedChange() const;

    StateDomainSamplingPrepare* owner_;
    std::unique_ptr<WritableSamplingStatus>& status_;
    std::shared_ptr<local_ui::SamplingSettingsScreen> settingsScreen_;
};

}  // namespace korvan::core
