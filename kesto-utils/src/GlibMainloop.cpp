/*
 * Runs tasks on GLib's default main context. Each Create function builds a GSource, points its
 * callback at a new SourceTask and attaches it; the caller gets the task and ends the source by
 * stopping or destroying it. When the source fires, a dispatch function casts the data pointer
 * back to the task and runs its function, whose result decides whether the source stays. A
 * function may destroy its own task, so the run methods work on local copies from the call
 * onwards.
 */
#include "kesto-utils/GlibMainloop.h"

#include <algorithm>
#include <limits>

#include "kesto-utils/Log.h"
#include "kesto-utils/SystemTime.h"
#include "kesto-utils/TaskContext.h"

namespace kesto::glib {
namespace {

using Clock = std::chrono::steady_clock;
// The limit itself is still allowed: 10000 us passes in silence, 10001 us is logged. Only tasks
// run through RunTimed are measured.
constexpr auto kLongTaskLimit = std::chrono::microseconds(10000);

// Common core of every task: owns one reference to an attached GSource and the function.
// The function is held through a shared pointer so that a task destroyed from inside its
// own function (the owner dropping it) does not pull the running function from under it.
template <class Interface, class Function>
class SourceTask final : public Interface {
public:
    SourceTask(Function function, const char* kind) :
        function_(std::make_shared<Function>(std::move(function))), kind_(kind)
    {
    }

    // Destroying the source here is what keeps GLib from calling back with a dangling task
    // pointer. The flag then tells a RunTimed still on the stack that the members are gone.
    ~SourceTask() override
    {
        Stop();
        *alive_ = false;
    }

    // May be called repeatedly: the pointer is cleared before the source is touched, so a second
    // call, or the destructor after a Stop, finds nothing to do.
    void Stop() override
    {
        if (source_ != nullptr) {
            GSource* source = source_;
            source_ = nullptr;
            g_source_destroy(source);
            g_source_unref(source);
        }
    }

    bool IsActive() const override { return source_ != nullptr; }

    // Takes over the caller's reference to the source; the context adds its own on attaching. The
    // priority and callback are set before that, so the source is complete once it can fire.
    void Attach(GSource* source, int priority, GMainContext* context)
    {
        source_ = source;
        g_source_set_priority(source_, priority);
        g_source_attach(source_, context);
    }

    // Runs the function with timing; stops the task when it returns false.
    bool RunTimed()
    {
        // Everything needed after the call is copied first: the function may drop the task.
        auto function = function_;
        // Shared with the task, so it can still be read, as false, after the task has been
        // destroyed.
        auto alive = alive_;
        const char* kind = kind_;
        const auto start = Clock::now();
        const bool result = (*function)();
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        if (elapsed > kLongTaskLimit) {
            LOG(WARNING) << "Mainloop execution of " << kind << " task takes long time: " << elapsed.count()
                         << " us";
        }
        // Without the check, a function that drops its task and returns false would make Stop run
        // on freed memory. If the function called Stop itself, this second one does nothing.
        if (!result && *alive) {
            Stop();
        }
        return result;
    }

    bool RunIo(GIOCondition condition)
    {
        // This copy keeps the function alive if it drops the task; no member may be used after the
        // call.
        auto function = function_;
        return (*function)(static_cast<Glib::IOCondition>(condition));
    }

private:
    std::shared_ptr<Function> function_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    const char* kind_;
    GSource* source_ = nullptr;
};

using TimerTask = SourceTask<ITimerTask, std::function<bool()>>;
using IdleTask = SourceTask<IIdleTask, std::function<bool()>>;
using FileDescriptorTask = SourceTask<IFileDescriptorTask, std::function<bool(Glib::IOCondition)>>;

// The data pointer is the task itself, without a reference of its own: it holds good because the
// task's destructor destroys the source.
template <class Task>
gboolean DispatchTimed(gpointer data)
{
    return static_cast<Task*>(data)->RunTimed() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean DispatchIo(GIOChannel*, GIOCondition condition, gpointer data)
{
    return static_cast<FileDescriptorTask*>(data)->RunIo(condition) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

guint ToGlibInterval(std::chrono::milliseconds interval)
{
    // Negative intervals make no sense for a timer: they fire at once rather than
    // wrapping around to weeks.
    if (interval.count() < 0) {
        // A source with interval 0 is ready at the loop's next turn.
        return 0;
    }
    // A cast alone would wrap: with a 32-bit guint, 4294967301 ms would become 5 ms. The cap of
    // 4294967295 ms is about 49 days.
    if (interval.count() > std::numeric_limits<guint>::max()) {
        return std::numeric_limits<guint>::max();
    }
    return static_cast<guint>(interval.count());
}

}  // namespace

Mainloop::Mainloop() :
    context_(Glib::MainContext::get_default()), loop_(Glib::MainLoop::create(context_, false))
{
}

void Mainloop::Run()
{
    loop_->run();
}

// Does not block: it dispatches what is ready and returns whether anything was.
bool Mainloop::Iteration()
{
    return context_->iteration(false);
}

void Mainloop::Quit()
{
    loop_->quit();
}

std::unique_ptr<IIdleTask> Mainloop::CreateIdleTask(std::function<bool()> function, int priority)
{
    // An idle task finishes what the work that posted it began (a signal's
    // slot, the next step of a change): it runs in that work's context.
    if (auto context = TaskContext::ForPostedTask()) {
        // The context is taken when the task is created, not when it runs, and the scope is
        // entered anew for each run of a repeating task.
        function = [context = std::move(context), inner = std::move(function)]() {
            const TaskContext::Scope scope(context);
            return inner();
        };
    }
    auto task = std::make_unique<IdleTask>(std::move(function), "idle");
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, &DispatchTimed<IdleTask>, task.get(), nullptr);
    task->Attach(source, priority, context_->gobj());
    return task;
}

std::unique_ptr<ITimerTask> Mainloop::CreateTimerTask(std::function<bool()> function,
                                                      std::chrono::milliseconds interval, int priority)
{
    GSource* source = g_timeout_source_new(ToGlibInterval(interval));
    // Lets the timer fire again while its own function is still running, as when that function
    // turns the loop through Iteration. GLib otherwise holds a source back during its dispatch.
    g_source_set_can_recurse(source, TRUE);
    return AttachTimerTask(std::move(function), source, priority);
}

std::unique_ptr<ITimerTask> Mainloop::CreateTimerTask(std::function<bool()> function, Duration interval,
                                                      int priority)
{
    // The cast cuts off any part of a millisecond instead of rounding.
    return CreateTimerTask(std::move(function), std::chrono::duration_cast<std::chrono::milliseconds>(interval),
                           priority);
}

std::unique_ptr<ITimerTask> Mainloop::CreateCoarseTimerTask(std::function<bool()> function,
                                                            std::chrono::seconds interval, int priority)
{
    // GLib groups such timers to save wakeups, so they may fire up to about a second off. The
    // clamp works before the narrowing cast: -5 becomes 0 and 2000000 becomes 1000000 seconds.
    GSource* source = g_timeout_source_new_seconds(
        static_cast<guint>(std::clamp<std::chrono::seconds::rep>(interval.count(), 0, 1000000)));
    g_source_set_can_recurse(source, TRUE);
    return AttachTimerTask(std::move(function), source, priority);
}

// Takes over the reference to a source that is not attached yet; both kinds of timer end up here.
std::unique_ptr<ITimerTask> Mainloop::AttachTimerTask(std::function<bool()> function, GSource* source, int priority)
{
    auto task = std::make_unique<TimerTask>(std::move(function), "timer");
    g_source_set_callback(source, &DispatchTimed<TimerTask>, task.get(), nullptr);
    task->Attach(source, priority, context_->gobj());
    return task;
}

std::unique_ptr<IFileDescriptorTask> Mainloop::CreateFileDescriptorTask(
    std::function<bool(Glib::IOCondition)> function, int fd, int priority)
{
    auto task = std::make_unique<FileDescriptorTask>(std::move(function), "file descriptor");
    GIOChannel* channel = g_io_channel_unix_new(fd);
    GSource* source = g_io_create_watch(channel, G_IO_IN);
    // The watch holds its own reference to the channel, so the channel now lives as long as the
    // source. Freeing it does not close fd, which stays the caller's to close.
    g_io_channel_unref(channel);
    // A watch source calls its callback as a GIOFunc with three arguments, whatever the declared
    // type says, so DispatchIo must keep that signature.
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&DispatchIo)),
                          task.get(), nullptr);
    task->Attach(source, priority, context_->gobj());
    return task;
}

}  // namespace kesto::glib

namespace kesto {

DateTime IMainloop::GetMonotonicSeconds() const
{
    return SystemTime::GetMonotonicClock();
}

Duration IMainloop::GetMonotonicTime() const
{
    // Counted from the steady clock's own epoch: only differences between two values mean
    // anything, and changes of the wall clock do not affect them.
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace kesto
