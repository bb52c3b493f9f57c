/*
 * Runs GLib timers on a clock that moves only in Advance, so a test needn't wait in real time.
 * CreateTimerTask registers each timer's source in the shared Clock, and the source callbacks
 * compare its deadline with that clock. Advance steps from deadline to deadline, running the loop
 * until idle at each.
 */
#include "kesto-utils/testing/VirtualTimeMainloop.h"

#include <algorithm>
#include <optional>
#include <set>

#include "kesto-utils/testing/LoopRunner.h"

namespace kesto::testing {

struct VirtualSource;

struct VirtualTimeMainloop::Clock {
    Duration now{0};
    std::set<VirtualSource*> sources;
};

struct VirtualSource {
    GSource base;
    // A pointer, because GLib allocates this struct as raw memory and runs no constructors. The
    // source's own reference keeps the Clock alive until Finalize, even past the mainloop.
    std::shared_ptr<VirtualTimeMainloop::Clock>* clock;
    Duration deadline;
    Duration interval;
};

namespace {

gboolean Prepare(GSource* source, gint* timeout)
{
    auto* self = reinterpret_cast<VirtualSource*>(source);
    *timeout = -1;
    return (*self->clock)->now >= self->deadline;
}

gboolean Check(GSource* source)
{
    auto* self = reinterpret_cast<VirtualSource*>(source);
    return (*self->clock)->now >= self->deadline;
}

gboolean Dispatch(GSource* source, GSourceFunc callback, gpointer data)
{
    auto* self = reinterpret_cast<VirtualSource*>(source);
    if (callback == nullptr) {
        return G_SOURCE_REMOVE;
    }
    // Moved on before the callback, so a loop run inside it doesn't find a timer with a positive
    // interval still due.
    self->deadline = (*self->clock)->now + self->interval;
    return callback(data);
}

void Finalize(GSource* source)
{
    auto* self = reinterpret_cast<VirtualSource*>(source);
    (*self->clock)->sources.erase(self);
    // Deleted last: the erase above reaches the Clock through it.
    delete self->clock;
}

GSourceFuncs kFuncs = {Prepare, Check, Dispatch, Finalize, nullptr, nullptr};

}  // namespace

VirtualTimeMainloop::VirtualTimeMainloop() : clock_(std::make_shared<Clock>()) {}

VirtualTimeMainloop::~VirtualTimeMainloop() = default;

std::unique_ptr<ITimerTask> VirtualTimeMainloop::CreateTimerTask(std::function<bool()> function,
                                                                 std::chrono::milliseconds interval, int priority)
{
    GSource* source = g_source_new(&kFuncs, sizeof(VirtualSource));
    auto* self = reinterpret_cast<VirtualSource*>(source);
    self->clock = new std::shared_ptr<Clock>(clock_);
    self->interval = std::max(Duration{0}, Duration(interval));
    self->deadline = clock_->now + self->interval;
    clock_->sources.insert(self);
    // Lets the timer fire again while its own callback runs the loop.
    g_source_set_can_recurse(source, TRUE);
    return AttachTimerTask(std::move(function), source, priority);
}

void VirtualTimeMainloop::Advance(Duration span)
{
    const Duration target = clock_->now + span;
    RunUntilIdle();
    for (;;) {
        // Searched afresh each round, since callbacks may add, move or destroy timers. Advance by
        // 250 ms fires a new 100 ms timer at 100 and 200, then stops at 250 with 300 due next.
        std::optional<Duration> next;
        for (VirtualSource* source : clock_->sources) {
            if (!g_source_is_destroyed(&source->base) && source->deadline <= target &&
                (!next || source->deadline < *next)) {
                next = source->deadline;
            }
        }
        // After running until idle, only a zero-interval timer can still be due now;
        // it runs at every iteration anyway, so time moves on without it.
        if (!next || *next <= clock_->now) {
            break;
        }
        clock_->now = std::max(clock_->now, *next);
        RunUntilIdle();
    }
    clock_->now = target;
    RunUntilIdle();
}

Duration VirtualTimeMainloop::Now() const
{
    return clock_->now;
}

namespace {
constexpr DateTime kStartSeconds = 1000;
}

DateTime VirtualTimeMainloop::GetMonotonicSeconds() const
{
    // Cuts off fractions: after 2500 ms this gives 1002, while GetMonotonicTime gives 1002.5 s.
    return kStartSeconds + std::chrono::duration_cast<std::chrono::seconds>(clock_->now).count();
}

Duration VirtualTimeMainloop::GetMonotonicTime() const
{
    return std::chrono::seconds(kStartSeconds) + clock_->now;
}

}  // namespace kesto::testing
