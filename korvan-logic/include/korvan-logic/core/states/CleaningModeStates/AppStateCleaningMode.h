#pragma once

#include <memory>

#include "kesto-utils/CountDown.h"
#include "kesto-utils/IMainloop.h"
#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainCleaningMode.h"

namespace kesto {
class TaskContext;
}

namespace korvan::report {
class IAudittrailWriter;
}

namespace korvan::core {

// A timed cleaning period: "DEVICE CLEANING" counts "TimerDuration" seconds down,
// then the menu comes back. Start and end are audited, whatever ends it; the
// power button cannot cut it short. Sends nothing to the head.
class AppStateCleaningMode : public AppStateOf<AppStateCleaningMode, StateDomainCleaningMode> {
public:
    static constexpr const char* kName = "CleaningMode";
    static constexpr std::chrono::milliseconds kTickPeriod{200};

    AppStateCleaningMode(std::shared_ptr<AppComponents> components, StateDomainCleaningMode* domain);
    ~AppStateCleaningMode() override;

    void OnEnter() override;
    void OnExit() override;
    void OnPowerButtonPressed() override {}

private:
    void StartCleaningTimer();
    bool OnCleaningTick();

    // Total and start, start in whole seconds of the loop's monotonic clock.
    kesto::CountDown cleaning_;
    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::unique_ptr<kesto::ITimerTask> tickTimer_;
    std::shared_ptr<report::IAudittrailWriter> audit_;
    // Whoever started the cleaning: its end is theirs, also when their login
    // ended it.
    std::shared_ptr<const kesto::TaskContext> starter_;
};

}  // namespace korvan::core
