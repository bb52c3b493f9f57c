#include "korvan-logic/util/Debouncer.h"

namespace kesto {

Debouncer::Debouncer(std::shared_ptr<IMainloop> mainloop, unsigned intervalMs) :
    mainloop_(std::move(mainloop)), intervalMs_(intervalMs)
{
}

Debouncer::~Debouncer()
{
    timeout_.reset();
    pendingTasks_.clear();
}

Debouncer::ConnectionKey Debouncer::Connect(const sigc::slot<void()>& slot)
{
    const ConnectionKey key = nextKey_++;
    connections_.emplace_front(key, slot);
    return key;
}

void Debouncer::Trigger()
{
    timeout_.reset();
    timeout_ = mainloop_->CreateTimerTask([this] { return OnTimeout(); }, std::chrono::milliseconds(intervalMs_),
                                          IMainloop::kDefaultPriority);
}

bool Debouncer::OnTimeout()
{
    // Tasks that have run are dropped; one still waiting is kept so it still runs.
    pendingTasks_.remove_if([](const PendingTask& task) { return !task.second->IsActive(); });
    for (const auto& [key, slot] : connections_) {
        auto task = mainloop_->CreateIdleTask([slot = slot] {
            if (!slot.empty() && !slot.blocked()) {
                slot();
            }
            return false;
        });
        pendingTasks_.emplace_front(key, std::move(task));
    }
    // The wait is over. The main loop keeps this running function alive until it returns.
    timeout_.reset();
    return false;
}

}  // namespace kesto
