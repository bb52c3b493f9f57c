/*
 * Plays a list of tones without blocking: Play fills the queue, and Step sounds one tone and sets
 * a timer that calls Step again, until the empty queue silences the beeper.
 */
#include "korvan-logic/Buzzer.h"

#include <algorithm>
#include <limits>

namespace korvan {

Buzzer::Buzzer(std::shared_ptr<kesto::IMainloop> mainloop) : mainloop_(std::move(mainloop)) {}

void Buzzer::Init(const std::string& device)
{
    beeper_.Init(device);
}

void Buzzer::Play(const std::list<Tone>& tones)
{
    // Otherwise the old melody's timer would cut the new one's first tone short.
    if (nextStepTask_) {
        nextStepTask_->Stop();
    }
    queue_.assign(tones.begin(), tones.end());
    Step();
}

bool Buzzer::IsPlaying() const
{
    return nextStepTask_ && nextStepTask_->IsActive();
}

Buzzer::Tone Buzzer::ToneFromSetting(int64_t hz, int64_t ms)
{
    const int64_t duration = std::clamp<int64_t>(ms, 0, kMaxToneDurationMs);
    if (hz <= 0) {
        return Tone{duration, 0, false};
    }
    // Capped before the cast, which would otherwise wrap large values.
    const auto frequency = static_cast<unsigned>(std::min<int64_t>(hz, std::numeric_limits<unsigned>::max()));
    return Tone{duration, frequency, true};
}

void Buzzer::Step()
{
    if (queue_.empty()) {
        beeper_.Stop();
        return;
    }
    // Step may be running inside this task's callback, so the task is kept alive while its
    // successor is stored.
    currentStepTask_ = std::move(nextStepTask_);

    const Tone tone = queue_.front();
    queue_.pop_front();
    if (tone.on) {
        beeper_.Start(tone.frequency);
    } else {
        beeper_.Stop();
    }
    const int64_t duration = std::clamp<int64_t>(tone.duration, 0, kMaxToneDurationMs);
    nextStepTask_ = mainloop_->CreateTimerTask(
        [this] {
            Step();
            return false;
        },
        std::chrono::milliseconds(duration));
}

}  // namespace korvan
