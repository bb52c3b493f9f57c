#pragma once

#include <chrono>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <utility>

#include <sigc++/sigc++.h>

#include "kesto-utils/IMainloop.h"

namespace kesto {

// Turns a burst of triggers into one delayed call: each trigger restarts a wait of
// the interval, and when the interval passes without a new trigger every connected
// slot is called once, each as its own main-loop task (newest connection first).
class Debouncer : public sigc::trackable {
public:
    using ConnectionKey = std::uint64_t;

    Debouncer(std::shared_ptr<IMainloop> mainloop, unsigned intervalMs);
    ~Debouncer();

    Debouncer(const Debouncer&) = delete;
    Debouncer& operator=(const Debouncer&) = delete;

    // Slots stay connected for the life of the debouncer.
    ConnectionKey Connect(const sigc::slot<void()>& slot);
    // (Re)starts the wait.
    void Trigger();
    // The end of the wait: posts one task per connected slot; ends the wait.
    bool OnTimeout();

    bool IsWaiting() const { return timeout_ != nullptr; }

private:
    using Connection = std::pair<ConnectionKey, sigc::slot<void()>>;
    using PendingTask = std::pair<ConnectionKey, std::unique_ptr<IIdleTask>>;

    std::shared_ptr<IMainloop> mainloop_;
    unsigned intervalMs_;
    ConnectionKey nextKey_ = 0;
    std::forward_list<Connection> connections_;
    std::forward_list<PendingTask> pendingTasks_;
    std::unique_ptr<ITimerTask> timeout_;
};

}  // namespace kesto
