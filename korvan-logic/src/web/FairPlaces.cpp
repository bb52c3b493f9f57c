#include "web/FairPlaces.h"

#include <iterator>
#include <utility>
#include <vector>

namespace korvan::web {

void FairPlaces::Enter(const std::string& host, Start start, Refuse refuse)
{
    Refuse refused;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (taken_ < places_) {
            ++taken_;
            ++held_[host];
        } else {
            bool waits = true;
            if (waiting_.size() >= waitingAtMost_) {
                const auto own = waitingByHost_.find(host);
                const std::size_t mine = own == waitingByHost_.end() ? 0 : own->second;
                auto most = waitingByHost_.begin();
                for (auto entry = waitingByHost_.begin(); entry != waitingByHost_.end(); ++entry) {
                    if (entry->second > most->second) {
                        most = entry;
                    }
                }
                if (most != waitingByHost_.end() && most->second > mine + 1) {
                    // The newest call of the host with the most waiting gives way.
                    for (auto entry = waiting_.rbegin(); entry != waiting_.rend(); ++entry) {
                        if (entry->host == most->first) {
                            refused = std::move(entry->refuse);
                            waiting_.erase(std::next(entry).base());
                            break;
                        }
                    }
                    if (--most->second == 0) {
                        waitingByHost_.erase(most);
                    }
                } else {
                    waits = false;
                    refused = std::move(refuse);
                }
            }
            if (waits) {
                waiting_.push_back({host, std::move(start), std::move(refuse)});
                ++waitingByHost_[host];
            }
            start = nullptr;
        }
    }
    if (refused) {
        refused();
    }
    Run(std::move(start));
}

void FairPlaces::Leave(const std::string& host)
{
    Start next;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (const auto found = held_.find(host); found != held_.end() && --found->second == 0) {
            held_.erase(found);
        }
        --taken_;
        next = NextLocked();
    }
    Run(std::move(next));
}

FairPlaces::Start FairPlaces::NextLocked()
{
    if (taken_ >= places_ || waiting_.empty()) {
        return nullptr;
    }
    // With one host waiting that is its first call, found without a look at
    // each waiting call's host.
    auto chosen = waiting_.begin();
    if (waitingByHost_.size() > 1) {
        std::size_t fewest = 0;
        for (auto candidate = waiting_.begin(); candidate != waiting_.end(); ++candidate) {
            const auto found = held_.find(candidate->host);
            const std::size_t held = found == held_.end() ? 0 : found->second;
            if (candidate == waiting_.begin() || held < fewest) {
                chosen = candidate;
                fewest = held;
                if (held == 0) {
                    break;
                }
            }
        }
    }
    Start start = std::move(chosen->start);
    if (const auto found = waitingByHost_.find(chosen->host); found != waitingByHost_.end() && --found->second == 0) {
        waitingByHost_.erase(found);
    }
    ++taken_;
    ++held_[chosen->host];
    waiting_.erase(chosen);
    return start;
}

void FairPlaces::Run(Start start)
{
    // A start may end at once (a refusal further on) and free its place,
    // whose next start then runs here after it instead of deeper down. Most
    // starts free none: they run with no list of their own.
    thread_local std::vector<Start>* pending = nullptr;
    if (!start) {
        return;
    }
    if (pending) {
        pending->push_back(std::move(start));
        return;
    }
    std::vector<Start> starts;
    pending = &starts;
    struct Done {
        ~Done() { pending = nullptr; }
    } done;
    start();
    for (std::size_t next = 0; next < starts.size(); ++next) {
        auto run = std::move(starts[next]);
        run();
    }
}

}  // namespace korvan::web
