/*
 * Times the check period on two clocks: the main loop's count-down decides when it ends, and the
 * head's own clock, read at the start and at the end, gives the measured duration. Entering starts
 * the count-down, plays the start tone and takes the first reading. The end takes the second
 * reading, plays the end tones and hands the measured seconds to the concluding state. An open
 * abort dialog does not stop the count-down.
 */
#include "korvan-logic/core/states/ManualTimerCheckStates/AppStateCountDownManualTimerCheck.h"

#include <sigc++/adaptors/hide.h>

#include <chrono>
#include <list>
#include <utility>

#include "kesto-utils/Conversions.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/Buzzer.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/settings/Configurations.h"

namespace korvan::core {
namespace {

// Used only when there are no configurations at all.
constexpr unsigned kDefaultTimerCheckDurationSeconds = 300;
constexpr std::int64_t kBuiltInToneMilliseconds = 200;

kesto::Duration TimerCheckDuration(const std::shared_ptr<settings::Configurations>& configurations)
{
    return std::chrono::seconds(configurations ? configurations->GetManualTimerCheck().GetTimerCheckDuration()
                                               : kDefaultTimerCheckDurationSeconds);
}

}  // namespace

AppStateCountDownManualTimerCheck::AppStateCountDownManualTimerCheck(std::shared_ptr<AppComponents> components,
                                                                     StateDomainManualTimerCheck* domain) :
    AppStateOf(components, domain),
    head_(components->GetSimpleHeadController()),
    buzzer_(components->GetBuzzer()),
    countDown_(components->GetMainloop(), TimerCheckDuration(configurations_))
{
}

void AppStateCountDownManualTimerCheck::OnEnter()
{
    StartCountDown();
}

void AppStateCountDownManualTimerCheck::StartCountDown()
{
    Audit("Started");
    // The sound starts first; the head's reading follows right after it, so
    // both mark the same moment.
    countDown_.Start([this](kesto::Duration remaining) { return OnCountDownTick(remaining); },
                     [this] { EndCountDown(); });
    Play(true);
    headStartTime_ = ReadHeadTime();
    ShowStateScreen();
}

bool AppStateCountDownManualTimerCheck::OnCountDownTick(kesto::Duration remaining)
{
    // While the abort dialog is open the progress is not redrawn, but the time runs on.
    if (!IsAbortDialogShown() && screen_) {
        screen_->UpdateProgressScreen(countDown_.GetDuration(), remaining, 0);
    }
    // True keeps the timer task alive; false would stop the count-down before its end.
    return true;
}

void AppStateCountDownManualTimerCheck::EndCountDown()
{
    // The head is read before anything else, so that logging, tones and the state change do not
    // add to the measured time.
    const auto headEndTime = ReadHeadTime();
    const float measured = MeasuredSeconds(headStartTime_, headEndTime);
    // What the dialog shows, for whoever compares it with a stopwatch later.
    LOG(INFO) << "Manual timer check: the head measured " << measured << " s of "
              << kesto::ToSeconds(countDown_.GetDuration()) << " s";
    Play(false);
    GetDomain().ChangeToStateConcludeManualTimerCheck(measured);
}

float AppStateCountDownManualTimerCheck::MeasuredSeconds(std::optional<std::uint32_t> start,
                                                         std::optional<std::uint32_t> end)
{
    // One missing reading is enough to make the duration 0, and the conclusion then offers no
    // PASSED.
    if (!start || !end) {
        return 0.0F;
    }
    // Unsigned subtraction stays right when the head's 32-bit millisecond clock wraps in between:
    // from 0xFFFFF000 to 295904 is 4096 + 295904 = 300000 ms, so 300 s. This holds for periods
    // shorter than one full wrap, about 49 days.
    const std::uint32_t milliseconds = *end - *start;
    return static_cast<float>(static_cast<double>(milliseconds) / 1000.0);
}

std::optional<std::uint32_t> AppStateCountDownManualTimerCheck::ReadHeadTime()
{
    // A missing head counts the same as one that gives no value: the check goes on and ends with a
    // duration of 0.
    const auto time = head_ ? head_->GetRawValues() : std::nullopt;
    if (!time) {
        LOG(WARNING) << "Manual timer check: the head gave no time";
    }
    return time;
}

void AppStateCountDownManualTimerCheck::Play(bool start)
{
    // Without configurations the start and the end both sound this one tone; with them, each has
    // its own list.
    settings::configuration::Buzzer::Tones tones{{kBuiltInToneMilliseconds, 440, true}};
    if (configurations_) {
        const auto& section = configurations_->GetBuzzer();
        tones = start ? section.GetManualTimerCheckStart() : section.GetManualTimerCheckEnd();
    }
    if (buzzer_) {
        buzzer_->Play(std::list<Buzzer::Tone>(tones.begin(), tones.end()));
    }
}

void AppStateCountDownManualTimerCheck::ShowStateScreen()
{
    // Draws the time left rather than the full period, so showing the screen again does not
    // restart anything. Its button does the same as the power button.
    if (screen_) {
        screen_->ShowCountDownScreen(
            countDown_.GetRemaining(),
            sigc::hide(sigc::mem_fun(*this, &AppStateCountDownManualTimerCheck::OnPowerButtonPressed)));
    }
}

}  // namespace korvan::core
