#pragma once

#include <cstdint>
#include <optional>

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainManualTimerCheck.h"
#include "korvan-logic/core/states/ManualTimerCheckStates/AppStateManualTimeCheckAbortBase.h"
#include "korvan-logic/core/states/ManualTimerCheckStates/ManualTimerCheckCountDown.h"

namespace korvan {
class Buzzer;
namespace gas {
class ISimpleHeadController;
}
}  // namespace korvan

namespace korvan::core {

// The timed period: audits "Started", plays "ManualTimerCheckStart" ("Buzzer"
// section), reads the head's clock, counts down "TimerCheckDuration" seconds
// (default 300) on the "COUNT DOWN" screen, reads the head's clock again, plays
// "ManualTimerCheckEnd" and hands the head-measured duration to the conclusion.
class AppStateCountDownManualTimerCheck
    : public AppStateOf<AppStateCountDownManualTimerCheck, StateDomainManualTimerCheck,
                        AppStateManualTimeCheckAbortBase> {
public:
    static constexpr const char* kName = "AppStateCountDownManualTimerCheck";

    AppStateCountDownManualTimerCheck(std::shared_ptr<AppComponents> components, StateDomainManualTimerCheck* domain);
    void OnEnter() override;
    bool IsSimpleHeadInUse() const override { return true; }
    void ShowStateScreen() override;

    kesto::Duration GetDuration() const { return countDown_.GetDuration(); }

    // Seconds between two readings of the head's millisecond clock, taken
    // modulo 2^32 so that a reading after the clock's wrap (49.7 days) still
    // gives the short period; 0 when a reading is missing.
    static float MeasuredSeconds(std::optional<std::uint32_t> start, std::optional<std::uint32_t> end);

private:
    void StartCountDown();
    bool OnCountDownTick(kesto::Duration remaining);
    void EndCountDown();
    std::optional<std::uint32_t> ReadHeadTime();
    void Play(bool start);

    std::shared_ptr<gas::ISimpleHeadController> head_;
    std::shared_ptr<Buzzer> buzzer_;
    ManualTimerCheckCountDown countDown_;
    std::optional<std::uint32_t> headStartTime_;
};

}  // namespace korvan::core
