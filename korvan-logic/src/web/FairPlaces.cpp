#include "web/FairPlaces.h"

#include <utility>
#include <vector>

namespace korvan::web {

void FairPlaces::Enter(const CallSource& source, Start start, Refuse refuse)
{
    Refuse refused;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (taken_ < places_) {
            ++taken_;
            held_.Add(source);
        } else {
            bool waits = true;
            if (waiting_.size() >= waitingAtMost_) {
                const auto given = GivingWay(
                    waiting_.begin(), waiting_.end(), source, false,
                    [](const Waiting& call) -> const CallSource& { return call.source; },
                    [](const Waiting&) { return true; });
                if (given != waiting_.end()) {
                    refused = std::move(given->refuse);
                    waitingBy_.Remove(given->source);
                    waiting_.erase(given);
                } else {
                    waits = false;
                    refused = std::move(refuse);
                }
            }
            if (waits) {
                waiting_.push_back({source, std::move(start), std::move(refuse)});
                waitingBy_.Add(source);
            }
            start = nullptr;
        }
    }
    if (refused) {
        refused();
    }
    Run(std::move(start));
}

void FairPlaces::Leave(const CallSource& source)
{
    Start next;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        held_.Remove(source);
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
    // The first waiting call of the network holding the fewest places, and
    // of the address within it holding the fewest; a source that holds none
    // ends the search. With one address waiting that is its first call,
    // found without a look at each waiting call's source.
    const auto chosen = waitingBy_.AddressCount() == 1
                            ? waiting_.begin()
                            : FewestFirst(
                                  waiting_.begin(), waiting_.end(),
                                  [this](const Waiting& call) { return held_.Of(call.source); },
                                  SourceCounts::Count{0, 0});
    Start start = std::move(chosen->start);
    ++taken_;
    held_.Add(chosen->source);
    waitingBy_.Remove(chosen->source);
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
