#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <glibmm/iochannel.h>

#include "kesto-utils/Types.h"

namespace kesto {

// A unit of work living on the main loop. Dropping the owning pointer ends the work.
class ITaskBase {
public:
    virtual ~ITaskBase() = default;
    virtual void Stop() = 0;
    virtual bool IsActive() const = 0;
};

class ITimerTask : public ITaskBase {};
class IIdleTask : public ITaskBase {};
class IFileDescriptorTask : public ITaskBase {};

// The application's one main loop as components see it. Task functions return
// false to end their task; returning true keeps it.
class IMainloop {
public:
    static constexpr int kDefaultIdlePriority = 200;
    static constexpr int kDefaultPriority = 0;

    virtual void Run() = 0;
    virtual bool Iteration() = 0;
    virtual void Quit() = 0;

    virtual std::unique_ptr<IIdleTask> CreateIdleTask(std::function<bool()> function)
    {
        return CreateIdleTask(std::move(function), kDefaultIdlePriority);
    }
    virtual std::unique_ptr<IIdleTask> CreateIdleTask(std::function<bool()> function, int priority) = 0;

    virtual std::unique_ptr<ITimerTask> CreateTimerTask(std::function<bool()> function,
                                                        std::chrono::milliseconds interval)
    {
        return CreateTimerTask(std::move(function), interval, kDefaultPriority);
    }
    virtual std::unique_ptr<ITimerTask> CreateTimerTask(std::function<bool()> function,
                                                        std::chrono::milliseconds interval, int priority) = 0;
    virtual std::unique_ptr<ITimerTask> CreateTimerTask(std::function<bool()> function, Duration interval)
    {
        return CreateTimerTask(std::move(function), interval, kDefaultPriority);
    }
    virtual std::unique_ptr<ITimerTask> CreateTimerTask(std::function<bool()> function, Duration interval,
                                                        int priority) = 0;

    // A repeating timer of whole seconds whose expiries the loop may move by up
    // to a second so that they fall together with those of its other
    // whole-second timers: periodic checks that need no finer timing then wake
    // the process once between them, not each on its own. Loops without such
    // grouping run it as an ordinary timer.
    virtual std::unique_ptr<ITimerTask> CreateCoarseTimerTask(std::function<bool()> function,
                                                              std::chrono::seconds interval, int priority)
    {
        return CreateTimerTask(std::move(function), std::chrono::milliseconds(interval), priority);
    }
    std::unique_ptr<ITimerTask> CreateCoarseTimerTask(std::function<bool()> function, std::chrono::seconds interval)
    {
        return CreateCoarseTimerTask(std::move(function), interval, kDefaultPriority);
    }

    virtual std::unique_ptr<IFileDescriptorTask> CreateFileDescriptorTask(
        std::function<bool(Glib::IOCondition)> function, int fd)
    {
        return CreateFileDescriptorTask(std::move(function), fd, kDefaultPriority);
    }
    virtual std::unique_ptr<IFileDescriptorTask> CreateFileDescriptorTask(
        std::function<bool(Glib::IOCondition)> function, int fd, int priority) = 0;

    // Whole seconds of the monotonic clock this loop's timers run on (never 0), for
    // count-downs that must agree with the timers that show them.
    virtual DateTime GetMonotonicSeconds() const;
    // The same clock to the nanosecond, for clocks of simulated devices that
    // must run with this loop's timers.
    virtual Duration GetMonotonicTime() const;

    virtual ~IMainloop() = default;
};

}  // namespace kesto
