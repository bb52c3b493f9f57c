/*
 * Plays tones through one descriptor in one of three ways: a console ioctl, input sound events, or
 * text lines in a regular file. Init opens a path and picks the way by probing it, while Attach
 * takes a ready descriptor with a given type. Start and Stop both go through Sound, with frequency
 * 0 meaning silence. Without a usable device the type is None and both do nothing.
 */
#include "kesto-hal/Buzzer.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kesto-utils/Log.h"

namespace kesto {

Buzzer::~Buzzer()
{
    CloseDevice();
}

void Buzzer::CloseDevice()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    // Resetting both fields makes a repeated call harmless, which Init, Attach and the destructor
    // rely on.
    fd_ = -1;
    beepType_ = BeepType::None;
}

void Buzzer::Init(const std::string& device)
{
    CloseDevice();
    fd_ = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
        LOG(ERROR) << "Cannot open console for beep: " << device;
        return;
    }
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
        // The tones of one run only, so the file never grows beyond a run's share.
        if (::ftruncate(fd_, 0) != 0 || ::fcntl(fd_, F_SETFL, O_APPEND) != 0) {
            LOG(ERROR) << "Cannot use the file for beep: " << device;
            CloseDevice();
            return;
        }
        LOG(INFO) << "Beep type: recorded in " << device;
        beepType_ = BeepType::Record;
        return;
    }
    // Only an input event device answers the sound-state query.
    char unused[1] = {};
    if (::ioctl(fd_, EVIOCGSND(0), unused) < 0) {
        LOG(INFO) << "Beep type: console";
        beepType_ = BeepType::Console;
    } else {
        LOG(INFO) << "Beep type: evdev";
        beepType_ = BeepType::InputEvent;
    }
}

// Takes over the descriptor: it is closed by the next Init or Attach or by the destructor. A
// negative one leaves the buzzer silent.
void Buzzer::Attach(int fd, BeepType type)
{
    CloseDevice();
    fd_ = fd;
    beepType_ = fd >= 0 ? type : BeepType::None;
}

// The console takes a clock divisor, not a frequency, and 0 turns the tone off. The division drops
// the remainder: 1000 Hz gives 1193.
unsigned long Buzzer::ConsoleDivisor(unsigned frequency)
{
    return frequency == 0 ? 0UL : kConsoleClockHz / frequency;
}

// Expects a type other than None, which the callers check; None would fall through to the event
// write. A partial write counts as failure.
bool Buzzer::Sound(unsigned frequency)
{
    if (beepType_ == BeepType::Console) {
        return ::ioctl(fd_, KIOCSOUND, ConsoleDivisor(frequency)) >= 0;
    }
    if (beepType_ == BeepType::Record) {
        const std::string line = frequency == 0 ? "silence\n" : "tone " + std::to_string(frequency) + "\n";
        return ::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    // The event layout is the platform's own (its time stamp is 8 or 16 bytes wide);
    // the kernel ignores the time stamp.
    struct input_event event {};
    event.type = EV_SND;
    event.code = SND_TONE;
    event.value = static_cast<decltype(event.value)>(frequency);
    return ::write(fd_, &event, sizeof(event)) == static_cast<ssize_t>(sizeof(event));
}

void Buzzer::Start(unsigned frequency)
{
    if (beepType_ == BeepType::None) {
        return;
    }
    if (!Sound(frequency)) {
        LOG(ERROR) << "Cannot start beep";
    }
}

void Buzzer::Stop()
{
    if (beepType_ == BeepType::None) {
        return;
    }
    if (!Sound(0)) {
        LOG(ERROR) << "Cannot stop beep";
    }
}

}  // namespace kesto
