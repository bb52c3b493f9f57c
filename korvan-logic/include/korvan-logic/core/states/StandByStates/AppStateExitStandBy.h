#pragma once

#include <memory>
#include <optional>
#include <string>

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainStandBy;

// Wakes the instrument: powers it off instead when the wake alarm ended the
// stand-by, otherwise clears the alarm and hands over to the start-up (or to
// the domain the web asked for).
class AppStateExitStandBy : public AppState {
public:
    static constexpr const char* kName = "ExitStandBy";

    AppStateExitStandBy(std::shared_ptr<AppComponents> components, StateDomainStandBy* domain, bool rtcCheck);

    void OnEnter() override;
    void OnPowerButtonPressed() override;
    std::optional<std::string> TryTransitionTo(const std::string& domainName) override;
    bool HasRtcCheck() const { return rtcCheck_; }

    bool HasBeenWokenUpViaRtc();
    void ClearRtcWakeup();
    void ExitStandBy();

    // The wake-alarm file below the configured sysfs root.
    std::string WakeAlarmPath() const;

private:
    StateDomainStandBy* standByDomain_;
    bool rtcCheck_;
};

}  // namespace korvan::core
