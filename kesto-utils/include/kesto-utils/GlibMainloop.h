#pragma once

#include <glibmm/main.h>

#include "kesto-utils/IMainloop.h"

namespace kesto::glib {

// The main loop on the process's default GLib context (the one GTK dispatches).
class Mainloop : public IMainloop {
public:
    Mainloop();

    void Run() override;
    bool Iteration() override;
    void Quit() override;

    using IMainloop::CreateCoarseTimerTask;
    using IMainloop::CreateFileDescriptorTask;
    using IMainloop::CreateIdleTask;
    using IMainloop::CreateTimerTask;

    std::unique_ptr<IIdleTask> CreateIdleTask(std::function<bool()> function, int priority) override;
    std::unique_ptr<ITimerTask> CreateTimerTask(std::function<bool()> function, std::chrono::milliseconds interval,
                                                int priority) override;
    std::unique_ptr<ITimerTask> CreateTimerTask(std::function<bool()> function, Duration interval,
                                                int priority) override;
    // GLib's whole-second timers: all of them expire at the same point within a second.
    std::unique_ptr<ITimerTask> CreateCoarseTimerTask(std::function<bool()> function, std::chrono::seconds interval,
                                                      int priority) override;
    std::unique_ptr<IFileDescriptorTask> CreateFileDescriptorTask(std::function<bool(Glib::IOCondition)> function,
                                                                  int fd, int priority) override;

    const Glib::RefPtr<Glib::MainContext>& Context() const { return context_; }

protected:
    // Makes a timer task from a source the caller created (the task takes over the
    // reference); lets a test loop substitute its own notion of time while keeping the
    // task's measuring and stopping.
    std::unique_ptr<ITimerTask> AttachTimerTask(std::function<bool()> function, GSource* source, int priority);

private:
    Glib::RefPtr<Glib::MainContext> context_;
    Glib::RefPtr<Glib::MainLoop> loop_;
};

}  // namespace kesto::glib
