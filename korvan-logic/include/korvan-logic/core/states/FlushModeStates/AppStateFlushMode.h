#pragma once

#include <cstdint>
#include <memory>

#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainFlushMode.h"

namespace kesto {
class InactivityTimer;
}
namespace korvan {
namespace gas {
class ISimpleHeadController;
}
namespace report {
class IAudittrailWriter;
class IReportStore;
}
}  // namespace korvan

namespace korvan::core {

// Blows air through the head in cycles: the blower runs for the blowing time,
// rests for the resting time and starts again, "NoOfCycles" blowing phases with
// one resting phase fewer, then returns to the menu with "Flush stopped" and
// the time it ran. The power button and the STOP key end it at the next 250 ms
// tick, the web's stop request in the request. Leaving the state for any
// reason, an error included, leaves the blower off. From its recorded start
// its end is kept beside the trail: a flush left without its own end (an
// error, a power-off) is told as "Flush interrupted" at once, one the
// program's end cuts off at the next start.
class AppStateFlushMode : public AppStateOf<AppStateFlushMode, StateDomainFlushMode> {
public:
    static constexpr const char* kName = "FlushMode";
    static constexpr std::chrono::milliseconds kUpdatePeriod{250};
    // The flush's starting row; a web request writes it itself, before its answer.
    static constexpr const char* kStartedMessage = "Flush started";
    // The row the next start writes for a flush that was cut off.
    static constexpr const char* kInterruptedMessage = "Flush interrupted";

    AppStateFlushMode(std::shared_ptr<AppComponents> components, StateDomainFlushMode* domain);
    ~AppStateFlushMode() override;

    // Powers the head up first; the flush starts in OnReEnter.
    void OnEnter() override;
    void OnReEnter() override;
    void OnExit() override;
    bool AllowsStatusBarUpdate() const override { return false; }
    bool IsSimpleHeadInUse() const override { return true; }
    // A stop request, taken at the next tick.
    void OnPowerButtonPressed() override;
    // The web's stop: a flush under way ends now, in the request, so that its
    // "Flush stopped" row is among the request's and on disk before the
    // answer. False when no flush is under way yet (the head is still being
    // prepared): the stop is then taken as the power button's.
    bool EndNow();

private:
    // Keeps the flush's end beside the trail, once.
    void KeepEnd();
    void InitScreen();
    bool UpdateScreen();
    bool ContinueOrEnd();
    bool End();
    // Whole seconds since start (0 for a start of 0), as a duration.
    kesto::Duration Since(kesto::DateTime start) const;
    static kesto::Duration Remaining(kesto::Duration phase, kesto::Duration elapsed);

    // The configuration's defaults, for a program without one.
    std::uint32_t numberOfCycles_ = 240;
    kesto::Duration blowingDuration_ = std::chrono::seconds(10);
    kesto::DateTime blowingStart_ = 0;
    std::uint32_t blowerSpeed_ = 5000;
    kesto::Duration restingDuration_ = std::chrono::seconds(50);
    kesto::DateTime restingStart_ = 0;
    kesto::DateTime flushStart_ = 0;
    std::int32_t cycleCounter_ = 0;
    std::shared_ptr<gas::ISimpleHeadController> head_;
    std::shared_ptr<report::IAudittrailWriter> audit_;
    std::shared_ptr<report::IReportStore> store_;
    // Whether the flush's end is kept beside the trail and not yet written.
    bool endKept_ = false;
    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::unique_ptr<kesto::ITimerTask> updateTimer_;
    bool blowerOn_ = false;
    bool started_ = false;
    std::shared_ptr<kesto::InactivityTimer> inactivityTimer_;
};

}  // namespace korvan::core
