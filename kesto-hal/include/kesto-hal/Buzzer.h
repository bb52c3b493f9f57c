#pragma once

#include <string>

namespace kesto {

// A continuous tone on the beeper, through a virtual console (KIOCSOUND) or an
// input event device with sound capability (EV_SND/SND_TONE). A plain file stands
// for the beeper on a machine without one: each tone is written to it as a line.
class Buzzer {
public:
    enum class BeepType : int {
        None = 0,
        Console = 1,
        InputEvent = 2,
        // A regular file: "tone <hertz>" and "silence" lines, from empty at Init.
        Record = 3,
    };

    // The clock the console beeper divides.
    static constexpr unsigned kConsoleClockHz = 1193180;

    Buzzer() = default;
    ~Buzzer();
    Buzzer(const Buzzer&) = delete;
    Buzzer& operator=(const Buzzer&) = delete;

    // Opens the device and finds out which beeper interface it offers; a device that
    // cannot be opened leaves the buzzer silent.
    void Init(const std::string& device);
    // Takes over an open descriptor whose interface is already known.
    void Attach(int fd, BeepType type);

    // Starts, or retunes, a tone of frequency hertz; 0 is silence.
    void Start(unsigned frequency);
    void Stop();

    BeepType GetBeepType() const { return beepType_; }

    // Console tone argument for a frequency: the clock divided by it, 0 for silence.
    static unsigned long ConsoleDivisor(unsigned frequency);

private:
    void CloseDevice();
    bool Sound(unsigned frequency);

    int fd_ = -1;
    BeepType beepType_ = BeepType::None;
};

}  // namespace kesto
