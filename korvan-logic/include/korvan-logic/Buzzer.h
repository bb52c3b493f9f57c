#pragma once

#include <cstdint>
#include <forward_list>
#include <list>
#include <memory>
#include <string>

#include <sigc++/trackable.h>

#include "kesto-hal/Buzzer.h"
#include "kesto-utils/IMainloop.h"

namespace korvan {

// Plays a melody of tones and pauses on the beeper without blocking: each step
// switches the beeper and arms a one-shot main-loop timer for the next one.
class Buzzer : public sigc::trackable {
public:
    struct Tone {
        int64_t duration;    // milliseconds
        unsigned frequency;  // hertz; unused when off
        bool on;             // false: silence for the duration
    };

    // Durations outside 0..kMaxToneDurationMs are brought into that range, so that a
    // mistyped setting can neither wrap into a tone of weeks nor fire at once forever.
    static constexpr int64_t kMaxToneDurationMs = 60000;

    explicit Buzzer(std::shared_ptr<kesto::IMainloop> mainloop);
    Buzzer(const Buzzer&) = delete;
    Buzzer& operator=(const Buzzer&) = delete;

    // Opens the beeper device.
    void Init(const std::string& device);
    // Replaces whatever is playing by tones and starts at once; an empty list silences.
    void Play(const std::list<Tone>& tones);
    // True while a step timer is armed.
    bool IsPlaying() const;

    // A tone from a settings entry ("Hz", "ms"): a frequency of 0 or less is a pause.
    static Tone ToneFromSetting(int64_t hz, int64_t ms);

    kesto::Buzzer& GetBeeper() { return beeper_; }

private:
    void Step();

    std::shared_ptr<kesto::IMainloop> mainloop_;
    // The task that fired last, kept until the following step so that it is never
    // destroyed while its own function runs; and the armed one.
    std::unique_ptr<kesto::ITimerTask> currentStepTask_;
    std::unique_ptr<kesto::ITimerTask> nextStepTask_;
    std::forward_list<Tone> queue_;
    kesto::Buzzer beeper_;
};

}  // namespace korvan
