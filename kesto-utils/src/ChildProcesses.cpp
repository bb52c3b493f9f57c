/*
 * Tracks the process groups started for one piece of work, so that End kills them and later starts
 * are refused; a Scope makes an owner current on its thread.
 */
#include "kesto-utils/ChildProcesses.h"

#include <signal.h>

#include <algorithm>
#include <utility>

namespace kesto {

namespace {

thread_local ChildProcesses* current = nullptr;

}  // namespace

void ChildProcesses::End()
{
    const std::lock_guard lock(mutex_);
    ended_ = true;
    // Under the lock: a group named here is not reaped yet, so its number is
    // still its own.
    for (const pid_t group : groups_) {
        // A negative number signals the whole group, so the program's own children in it die too.
        kill(-group, SIGKILL);
    }
}

bool ChildProcesses::Ended() const
{
    const std::lock_guard lock(mutex_);
    return ended_;
}

ChildProcesses::Scope::Scope(std::shared_ptr<ChildProcesses> owner) :
    owner_(std::move(owner)), previous_(std::exchange(current, owner_.get()))
{
}

ChildProcesses::Scope::~Scope()
{
    current = previous_;
}

ChildProcesses* ChildProcesses::Current()
{
    return current;
}

bool ChildProcesses::Started(pid_t group)
{
    const std::lock_guard lock(mutex_);
    // End may have run since the caller checked Ended, with the program already started.
    if (ended_) {
        kill(-group, SIGKILL);
        return false;
    }
    groups_.push_back(group);
    return true;
}

// Must come before the process is reaped, or End could kill a reused number.
void ChildProcesses::Finished(pid_t group)
{
    const std::lock_guard lock(mutex_);
    groups_.erase(std::remove(groups_.begin(), groups_.end(), group), groups_.end());
}

}  // namespace kesto
