/*
 * Lets a scope make signal deliveries itself, before the main loop gets to them. Each
 * SignalDeliveries makes itself the thread's current scope and restores the outer one when it
 * ends, so scopes must end in reverse order on their own thread. GatherDelivery queues with the
 * innermost scope, and Deliver works through that queue from the front.
 */
#include "kesto-utils/Signal.h"

#include <exception>

#include "kesto-utils/Log.h"
#include "kesto-utils/TaskContext.h"

namespace kesto {
namespace {

// Calls one scope makes at most: emissions that keep emitting are the loop's.
constexpr std::size_t kMaxDeliveries = 10000;

thread_local SignalDeliveries* gathering = nullptr;

}  // namespace

namespace detail {

void ReportSlowSlot(std::chrono::microseconds elapsed)
{
    LOG(WARNING) << "Mainloop execution of signal slot takes long time: " << elapsed.count() << " us";
}

void GatherDelivery(const std::shared_ptr<SlotDelivery>& delivery)
{
    if (gathering != nullptr) {
        gathering->gathered_.push_back({delivery, TaskContext::ForPostedTask()});
    }
}

}  // namespace detail

SignalDeliveries::SignalDeliveries() : outer_(gathering)
{
    gathering = this;
}

SignalDeliveries::~SignalDeliveries()
{
    gathering = outer_;
}

void SignalDeliveries::Deliver()
{
    for (std::size_t made = 0; !gathered_.empty() && made < kMaxDeliveries; ++made) {
        auto next = std::move(gathered_.front());
        // Taken off before the call, since a slot may emit and so append to this same queue.
        gathered_.pop_front();
        const auto delivery = next.delivery.lock();
        // The owner of the delivery is gone, so there is nothing to make.
        if (!delivery) {
            continue;
        }
        const TaskContext::Scope scope(std::move(next.context));
        try {
            delivery->Make();
        } catch (const std::exception& error) {
            // The change is made: what a slot fails at is its own.
            LOG(ERROR) << "A signal slot failed: " << error.what();
        }
    }
    if (!gathered_.empty()) {
        LOG(WARNING) << "Signal emissions kept emitting; " << gathered_.size() << " left to the main loop";
        gathered_.clear();
    }
}

}  // namespace kesto
