/*
 * Shows a count-down with a progress bar and reports when it has run out. ShowProgressScreen
 * stores the texts and the shared count-down, draws once and starts a periodic task; a tick goes
 * through UpdateScreen, which works the remaining time out afresh from the clock and either
 * redraws or calls OnTimeElapsed and ends the task. No time is summed up from tick to tick, so
 * late or skipped ticks do not add up to an error. The drawing is optional: without one the
 * count-down still runs.
 */
#include "korvan-logic/core/mixins/AppStateProgress.h"

#include <libintl.h>

#include <sigc++/adaptors/hide.h>

#include <cmath>

#include "kesto-utils/Conversions.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/SystemTime.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/local_ui/ScreenText.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"

namespace korvan::core {
namespace {

constexpr const char* kVolumeLayer = "$[Volume]";
constexpr const char* kLidLayer = "$[Lid]";
constexpr const char* kAgarLayer = "$[Agar]";
constexpr const char* kFilterLayer = "$[Filter]";
constexpr const char* kWarningLayer = "$[Warning]";
constexpr const char* kSqsLayer = "$[SqS]";
constexpr const char* kLeftButtonLayer = "$[LeftButton]";

}  // namespace

AppStateProgress::AppStateProgress() = default;

// Must read the same clock that stamped the count-down's start, since GetRemaining subtracts the
// two. A clock given to this state goes first, then the loop's, then the system's.
kesto::DateTime AppStateProgress::GetMonotonicSeconds() const
{
    if (clock_) {
        return clock_();
    }
    // The loop's clock, so that the count-down and the timer showing it agree.
    if (components_ && components_->GetMainloop()) {
        return components_->GetMainloop()->GetMonotonicSeconds();
    }
    return kesto::SystemTime::GetMonotonicClock();
}

// The task's callback holds a bare pointer to this state, so it is ended before the other members
// go.
AppStateProgress::~AppStateProgress()
{
    refreshTask_.reset();
}

void AppStateProgress::ShowProgressScreen(const std::string& title,
                                          const std::shared_ptr<kesto::CountDown>& countDown,
                                          const sigc::slot<void()>& cancel, int currentCycle, int totalCycles,
                                          const std::string& pretitle, const std::string& lidType,
                                          const std::string& volume, const std::string& delay)
{
    // Refused before a field is touched: an earlier show keeps its texts and its refresh.
    if (!countDown) {
        LOG(ERROR) << "Progress screen without a count-down in " << GetName();
        return;
    }
    title_ = title;
    countDown_ = countDown;
    currentCycle_ = currentCycle;
    totalCycles_ = totalCycles;
    pretitle_ = pretitle;
    lidType_ = lidType;
    volume_ = volume;
    delay_ = delay;
    // A show starts without warnings, so a caller sets one afterwards and the next refresh brings
    // it into view.
    lidWarning_ = false;
    agarWarning_ = false;
    filterWarning_ = false;
    cancel_ = cancel;

    auto repository = components_->GetSvgScreenRepository();
    progressScreen_ = repository ? repository->GetScreen(kProgressScreen) : nullptr;
    if (!progressScreen_) {
        LOG(ERROR) << "No progress screen for " << GetName();
    } else {
        std::map<std::string, bool> layers;
        std::map<std::string, std::string> values;
        ButtonCallbacks callbacks;
        AddLayerVisibility(layers);
        AddScreenVariables(values);
        AddButtonCallbacks(callbacks);
        progressScreen_->SetValues(values);
        progressScreen_->ShowWithVisibilityAndCallbacks(layers, callbacks);
    }
    // The new task replaces (and so stops) the one of an earlier show.
    refreshTask_ = components_->GetMainloop()->CreateTimerTask([this] { return UpdateScreen(); }, kRefreshPeriod);
}

kesto::Duration AppStateProgress::GetRemaining() const
{
    if (!countDown_) {
        return kesto::Duration{0};
    }
    kesto::Duration elapsed{0};
    // A start of 0 means not started yet: the whole total remains, however long the clock has run.
    if (countDown_->start != 0) {
        const kesto::DateTime seconds = GetMonotonicSeconds() - countDown_->start;
        // A reading before the start counts as no time elapsed. Whole seconds are
        // taken exactly: through float, 90 s would come out a few hundred
        // nanoseconds short and the count-down would end a second late.
        if (seconds > 0) {
            elapsed = std::chrono::seconds(seconds);
        }
    }
    // An overrun ends at zero: 90 s started at 1000 and read at 1200 would leave -110 s.
    const kesto::Duration remaining = countDown_->total - elapsed;
    return remaining < kesto::Duration{1} ? kesto::Duration{0} : remaining;
}

std::string AppStateProgress::FormatRemainingTime(float seconds)
{
    return local_ui::FormatMinutesSeconds(seconds);
}

void AppStateProgress::AddLayerVisibility(std::map<std::string, bool>& layers) const
{
    layers[kVolumeLayer] = true;
    layers[kLidLayer] = lidWarning_;
    layers[kAgarLayer] = agarWarning_;
    layers[kFilterLayer] = filterWarning_;
    layers[kWarningLayer] = true;
    // A total of -1 stands for a run without cycles and hides the counter; a single cycle already
    // shows it.
    layers[kSqsLayer] = totalCycles_ >= 1;
    layers[kLeftButtonLayer] = cancel_.has_value();
}

void AppStateProgress::AddScreenVariables(std::map<std::string, std::string>& values) const
{
    const float remaining = kesto::ToSeconds(GetRemaining());
    const float total = countDown_ ? kesto::ToSeconds(countDown_->total) : 0.0F;
    values["title"] = title_;
    values["remaining_time"] = FormatRemainingTime(remaining);
    values["lid_type"] = lidType_;
    values["volume"] = volume_;
    values["delay"] = delay_;
    values["current_cycle"] = std::to_string(currentCycle_);
    values["total_cycles"] = std::to_string(totalCycles_);
    // Written with a point in every language: a comma would break the drawing.
    values["Bar_width"] = local_ui::FormatFixed(local_ui::ProgressBarWidth(total, remaining));
    // Upper case and translated, like every other button.
    values["left_button"] = gettext("CANCEL");
    values["pretitle"] = pretitle_;
}

void AppStateProgress::AddButtonCallbacks(ButtonCallbacks& callbacks) const
{
    // The same test as for the left button's layer, so the button and its handler come together.
    // sigc::hide lets the slot without arguments take the one the button passes, and drops it.
    if (cancel_) {
        callbacks["left"] = sigc::hide(*cancel_);
    }
}

bool AppStateProgress::UpdateScreen()
{
    // The subroutine's screen is shown; the count-down is looked at again
    // once the domain is resumed.
    if (IsDomainPaused()) {
        return true;
    }
    // Checked ahead of the drawing, so the end is reported even without a screen, and the last
    // picture stays as it was: 0:00 is not drawn here.
    if (GetRemaining() <= kesto::Duration{0}) {
        OnTimeElapsed();
        return false;
    }
    if (!progressScreen_) {
        return true;
    }
    std::map<std::string, bool> layers;
    std::map<std::string, std::string> values;
    AddLayerVisibility(layers);
    AddScreenVariables(values);
    progressScreen_->SetValues(values);
    progressScreen_->UpdateVisibility(layers);
    return true;
}

}  // namespace korvan::core
