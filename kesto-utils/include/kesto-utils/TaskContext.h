#pragma once

#include <memory>

namespace kesto {

// What a piece of work hands on to the work it posts to the main loop: set for
// the length of a request or a screen action, taken along by every idle task
// posted meanwhile and set again while that task runs, so that work done later
// on its behalf still knows on whose behalf it is done. Per thread.
class TaskContext {
public:
    virtual ~TaskContext() = default;

    // What a task posted now takes along. A context that is resolved as it is
    // used gives a fixed copy of what it stands for at this moment.
    virtual std::shared_ptr<const TaskContext> ForPostedTask(const std::shared_ptr<const TaskContext>& self) const
    {
        return self;
    }

    // The context of the work running on this thread: the innermost scope's,
    // else the standing one, else null.
    static const std::shared_ptr<const TaskContext>& Current();
    // What a task posted from this thread now takes along, or null.
    static std::shared_ptr<const TaskContext> ForPostedTask();
    // The context of the work no scope names on this thread (a timer's, a
    // device's answer): a procedure under way on someone's behalf sets it, so
    // the steps it takes on its own are still taken for them. Null: none.
    static void SetStanding(std::shared_ptr<const TaskContext> context);

    // Sets a context for its own lifetime and puts the one before back after it.
    class Scope {
    public:
        explicit Scope(std::shared_ptr<const TaskContext> context);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<const TaskContext> previous_;
    };
};

}  // namespace kesto
