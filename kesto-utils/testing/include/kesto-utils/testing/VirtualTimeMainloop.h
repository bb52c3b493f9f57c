#pragma once

#include <memory>

#include "kesto-utils/GlibMainloop.h"

namespace kesto::testing {

// A main loop on the real default GLib context whose timer tasks follow a virtual
// clock: idle and file-descriptor tasks run as usual, timers fire only when the
// test advances time. Priorities and ordering are GLib's own.
class VirtualTimeMainloop : public glib::Mainloop {
public:
    VirtualTimeMainloop();
    ~VirtualTimeMainloop() override;

    using glib::Mainloop::CreateCoarseTimerTask;
    using glib::Mainloop::CreateTimerTask;
    std::unique_ptr<ITimerTask> CreateTimerTask(std::function<bool()> function, std::chrono::milliseconds interval,
                                                int priority) override;
    // On virtual time to the millisecond, like every other timer here.
    std::unique_ptr<ITimerTask> CreateCoarseTimerTask(std::function<bool()> function, std::chrono::seconds interval,
                                                      int priority) override
    {
        return CreateTimerTask(std::move(function), std::chrono::milliseconds(interval), priority);
    }

    // Moves the virtual clock forward by span, firing every timer that falls due on
    // the way in deadline order and running the context until idle after each step.
    void Advance(Duration span);

    // Virtual time since construction.
    Duration Now() const;
    // Virtual seconds, counted from an arbitrary non-zero start.
    DateTime GetMonotonicSeconds() const override;
    // The same start, to the nanosecond.
    Duration GetMonotonicTime() const override;

    struct Clock;

private:
    std::shared_ptr<Clock> clock_;
};

}  // namespace kesto::testing
