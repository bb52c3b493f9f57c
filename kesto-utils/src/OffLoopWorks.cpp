#include "kesto-utils/OffLoopWorks.h"

#include <utility>

namespace kesto {

namespace {

struct KindText {
    const char* name;
    bool service;
};

constexpr KindText kKinds[] = {
    {"web work", false},          {"web side task", false}, {"password hashing", false},
    {"file systems' sync", false}, {"archive writer", false}, {"API document files", false},
    {"web watchdog", true},        {"network", true},         {"head link", true},
    {"head gateway", true},        {"anemometer", true},      {"directory", true},
    {"mesh receiver", true},       {"mesh sender", true},     {"mesh fetch", true},
    {"mesh offer", false},
};
static_assert(std::size(kKinds) == static_cast<std::size_t>(OffLoopKind::kCount), "a name for every kind");

}  // namespace

const char* OffLoopKindName(OffLoopKind kind)
{
    return kKinds[static_cast<std::size_t>(kind)].name;
}

bool IsOffLoopService(OffLoopKind kind)
{
    return kKinds[static_cast<std::size_t>(kind)].service;
}

OffLoopWorks::Registration::Registration(Registration&& other) noexcept :
    owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_)
{
}

OffLoopWorks::Registration& OffLoopWorks::Registration::operator=(Registration&& other) noexcept
{
    if (this != &other) {
        End();
        owner_ = std::exchange(other.owner_, nullptr);
        entry_ = other.entry_;
    }
    return *this;
}

void OffLoopWorks::Registration::End()
{
    if (auto* owner = std::exchange(owner_, nullptr)) {
        owner->Remove(entry_);
    }
}

OffLoopWorks& OffLoopWorks::Program()
{
    // Never destroyed: a thread that outlives the exit's wait may still end
    // its registration while the process ends.
    static auto* const works = new OffLoopWorks;
    return *works;
}

OffLoopWorks::Registration OffLoopWorks::Begin(OffLoopKind kind, std::function<void()> askToEnd)
{
    std::list<Registration::Entry>::iterator entry;
    bool askNow = false;
    {
        const std::lock_guard lock(mutex_);
        ++begun_[static_cast<std::size_t>(kind)];
        entries_.push_back({kind, std::move(askToEnd)});
        entry = std::prev(entries_.end());
        // A work that begins once the exit has asked the others is asked at
        // once: it must not hold the exit for its whole length.
        askNow = exitAsked_ && !IsOffLoopService(kind) && entry->askToEnd;
        entry->asked = askNow;
    }
    // Outside the lock: the entry stays until its registration, not yet
    // handed out, ends it, and the exit no longer calls it (asked is set).
    if (askNow) {
        entry->askToEnd();
    }
    return Registration(this, entry);
}

void OffLoopWorks::Remove(std::list<Registration::Entry>::iterator entry)
{
    std::function<void()> released;
    {
        const std::lock_guard lock(mutex_);
        released = std::move(entry->askToEnd);
        entries_.erase(entry);
    }
    ended_.notify_all();
}

std::vector<OffLoopKind> OffLoopWorks::EndWorks(std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    std::unique_lock lock(mutex_);
    exitAsked_ = true;
    // Asked under the lock: a work's registration (and what its request
    // captured) stays while the lock is held.
    for (auto& entry : entries_) {
        if (!IsOffLoopService(entry.kind) && !entry.asked && entry.askToEnd) {
            entry.asked = true;
            entry.askToEnd();
        }
    }
    const auto worksLeft = [this] {
        std::vector<OffLoopKind> left;
        for (const auto& entry : entries_) {
            if (!IsOffLoopService(entry.kind)) {
                left.push_back(entry.kind);
            }
        }
        return left;
    };
    ended_.wait_until(lock, deadline, [&] { return worksLeft().empty(); });
    exitWaited_ = true;
    return worksLeft();
}

bool OffLoopWorks::ExitWaited() const
{
    const std::lock_guard lock(mutex_);
    return exitWaited_;
}

std::size_t OffLoopWorks::Running(OffLoopKind kind) const
{
    const std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& entry : entries_) {
        count += entry.kind == kind ? 1 : 0;
    }
    return count;
}

std::size_t OffLoopWorks::Begun(OffLoopKind kind) const
{
    const std::lock_guard lock(mutex_);
    return begun_[static_cast<std::size_t>(kind)];
}

std::string OffLoopWorks::RunningText(bool every) const
{
    std::string text;
    for (std::size_t i = 0; i < static_cast<std::size_t>(OffLoopKind::kCount); ++i) {
        const auto kind = static_cast<OffLoopKind>(i);
        if (const auto count = Running(kind); count > 0 || every) {
            text += (text.empty() ? "" : ", ") + std::string(OffLoopKindName(kind)) + " " + std::to_string(count);
        }
    }
    return text;
}

}  // namespace kesto
