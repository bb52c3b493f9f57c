#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <sigc++/functors/slot.h>

#include "kesto-utils/CountDown.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/core/AppState.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"

namespace korvan::core {

// Shows "ProgressScreen" for a running count-down and redraws it every 250 ms
// until no time remains, then tells the concrete state (OnTimeElapsed).
//
// The count-down's start is a reading of the monotonic clock, and so is every
// reading here: setting the wall clock neither shortens nor stretches a delay or
// a sampling run. States start their count-downs with GetMonotonicSeconds.
//
// A mixin: the concrete state derives from it and from AppState, and constructs
// the one AppState part itself. Main loop only.
class AppStateProgress : public virtual AppState {
public:
    // Whole seconds of a monotonic clock.
    using MonotonicSeconds = std::function<kesto::DateTime()>;
    using ButtonCallbacks = std::map<std::string, local_ui::SvgScreenHandler::KeySlot>;

    static constexpr const char* kProgressScreen = "ProgressScreen";
    static constexpr std::chrono::milliseconds kRefreshPeriod{250};

    ~AppStateProgress() override;

    // Refreshes the screen; false ends the periodic refresh. By default redraws
    // while time remains and calls OnTimeElapsed once when none does.
    virtual bool UpdateScreen();
    virtual void OnTimeElapsed() = 0;

    // countDown must not be empty; cancel runs on a touch of the left button.
    void ShowProgressScreen(const std::string& title, const std::shared_ptr<kesto::CountDown>& countDown,
                            const sigc::slot<void()>& cancel, int currentCycle, int totalCycles,
                            const std::string& pretitle, const std::string& lidType, const std::string& volume,
                            const std::string& delay);

    void AddLayerVisibility(std::map<std::string, bool>& layers) const;
    void AddScreenVariables(std::map<std::string, std::string>& values) const;
    void AddButtonCallbacks(ButtonCallbacks& callbacks) const;

    // "M:SS", the seconds rounded half up (59.5 -> "1:00").
    static std::string FormatRemainingTime(float seconds);

    // The remaining time of the count-down now, never below 0.
    kesto::Duration GetRemaining() const;

    // The main loop's monotonic clock unless one was set.
    kesto::DateTime GetMonotonicSeconds() const;
    // Replaces the clock of the count-downs.
    void SetMonotonicClock(MonotonicSeconds clock) { clock_ = std::move(clock); }

protected:
    // The AppState part is constructed by the most derived state.
    AppStateProgress();

    std::shared_ptr<local_ui::SvgScreenHandler> progressScreen_;
    // Set by the sampling state from the head's warnings, shown at the next refresh.
    bool lidWarning_ = false;
    bool agarWarning_ = false;
    bool filterWarning_ = false;
    std::string title_;
    std::shared_ptr<kesto::CountDown> countDown_;
    int currentCycle_ = 0;
    int totalCycles_ = 0;
    std::string pretitle_;
    std::string lidType_;
    std::string volume_;
    std::string delay_;
    std::optional<sigc::slot<void()>> cancel_;

private:
    MonotonicSeconds clock_;
    std::unique_ptr<kesto::ITimerTask> refreshTask_;
};

}  // namespace korvan::core
