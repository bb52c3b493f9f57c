#pragma once

#include <mutex>
#include <shared_mutex>

namespace kesto::mesh {

// Readers-writer lock that prefers writers: a writer that waits for the readers
// to leave holds the gate, so readers arriving meanwhile queue behind it and a
// steady stream of readers (hash requests, discovery datagrams) cannot starve a
// merge. Not re-entrant: a thread holding either side must not ask for the
// exclusive side. Meets the standard's SharedLockable requirements, so
// std::shared_lock and std::unique_lock work with it.
class ReadWriteLock {
public:
    void lock()
    {
        const std::lock_guard gate(gate_);
        lock_.lock();
    }
    bool try_lock() { return lock_.try_lock(); }
    void unlock() { lock_.unlock(); }

    void lock_shared()
    {
        // Passing the gate means no writer holds or waits for the lock.
        { const std::lock_guard gate(gate_); }
        lock_.lock_shared();
    }
    bool try_lock_shared() { return lock_.try_lock_shared(); }
    void unlock_shared() { lock_.unlock_shared(); }

private:
    std::mutex gate_;
    std::shared_mutex lock_;
};

}  // namespace kesto::mesh
