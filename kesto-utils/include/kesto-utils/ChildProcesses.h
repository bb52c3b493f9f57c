#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <vector>

namespace kesto {

// The programs one work beside the main loop runs through the command runner,
// so that whoever ends the work can end them too: a work waiting for a program
// (a "zip" writing to a memory stick that stopped answering, a "sync") then
// ends when its program does, instead of when the program pleases.
//
// A thread takes an owner on for as long as its work runs (Scope); the runner
// starts each program as the leader of a process group of its own and names
// the group here while it runs, so that End reaches whatever the program
// started in turn.
class ChildProcesses {
public:
    // Kills the programs running now (each whole process group) and refuses
    // every later one. Any thread; it does not wait for them.
    void End();
    bool Ended() const;

    // The calling thread's owner while it lives (scopes nest).
    class Scope {
    public:
        explicit Scope(std::shared_ptr<ChildProcesses> owner);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<ChildProcesses> owner_;
        ChildProcesses* previous_;
    };
    // The calling thread's owner; none outside a scope.
    static ChildProcesses* Current();

    // For the runner. A program has started as the leader of the process
    // group group: false when End came first (the group is then killed at once).
    bool Started(pid_t group);
    // The program has ended, and is not reaped yet: its group's number cannot
    // have been given to another meanwhile.
    void Finished(pid_t group);

private:
    mutable std::mutex mutex_;
    std::vector<pid_t> groups_;
    bool ended_ = false;
};

}  // namespace kesto
