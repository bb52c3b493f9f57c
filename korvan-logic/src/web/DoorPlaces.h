#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "web/NetworkShares.h"

namespace korvan::web {

// Every open connection of the server with what it is doing and how much it
// has moved, so that a new connection finds a place when all are taken. The
// one that gives way is chosen as the places of the hand-off are shared: from
// the network holding the most connections when it holds more than the
// newcomer's network, then from its address holding the most; otherwise from
// all. Among those, the one making the least progress goes (the fewest bytes
// moved for its time, the oldest of equals), whatever it is doing: reading a
// head or a body, idle between requests, sending an answer or lingering after
// a last one. Only a connection whose request is at its work keeps its place
// (the work may change the instrument, and its answer must reach its client),
// and so does one of a logged-in session against a caller without one: a
// crowd of connections that hold their places only to hold them, from however
// many addresses, keeps nobody out.
class DoorPlaces {
public:
    // Tells a connection to close; runs outside the lock. wait: the wait it
    // was chosen in, for a word that applies only while it still waits so
    // (the room of a stalled body); nothing: whatever it does.
    using Evict = std::function<void(std::optional<std::uint64_t> wait)>;

    enum class Phase { kHead, kBody, kWork, kAnswer };

    // What a connection tells of itself as it goes, without a lock (its
    // requests pass here several times each); read when one is chosen to give
    // way. The connection holds it from Add to Remove.
    class Progress {
    public:
        // wait: the connection's own name of this phase, handed back with a
        // word meant for it. holdsBudget: a body being read holds room of the
        // in-flight budget that its end gives back.
        void Enter(Phase phase, std::uint64_t wait = 0, bool holdsBudget = false)
        {
            // One told to give way that went on (its request reached its
            // work meanwhile) may be chosen again.
            leaving_ = false;
            phase_ = phase;
            wait_ = wait;
            holdsBudget_ = holdsBudget;
            waitingSince_ = Now();
        }

        // Bytes came from the client or left to it; a body that brings some
        // waits afresh.
        void Moved(std::uint64_t bytes)
        {
            moved_ += bytes;
            if (phase_ == Phase::kBody) {
                waitingSince_ = Now();
            }
        }

        // A request of the connection named a logged-in session.
        void LoggedIn() { loggedIn_ = true; }

    private:
        friend class DoorPlaces;
        static std::int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

        std::atomic<std::uint64_t> moved_{0};
        std::atomic<Phase> phase_{Phase::kHead};
        std::atomic<std::uint64_t> wait_{0};
        std::atomic<std::int64_t> waitingSince_{Now()};
        std::atomic<bool> holdsBudget_{false};
        std::atomic<bool> loggedIn_{false};
        std::atomic<bool> leaving_{false};
    };

    // A connection is known here from its start to its end.
    void Add(const void* connection, CallSource source, Evict evict, Progress& progress)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        auto& entry = entries_[connection];
        entry.source = std::move(source);
        entry.evict = std::move(evict);
        entry.since = std::chrono::steady_clock::now();
        entry.progress = &progress;
    }

    void Remove(const void* connection)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        entries_.erase(connection);
    }

    // Makes room for a new connection from newcomer: true when one was told
    // to give way.
    bool MakeRoom(const CallSource& newcomer)
    {
        return EvictChosen([&newcomer](const Candidates& candidates) { return ByShares(candidates, newcomer); });
    }

    // Makes room for a caller with a logged-in session: the connection of a
    // caller without one making the least progress gives way, wherever it is
    // from.
    bool MakeRoomForSession()
    {
        return EvictChosen([](const Candidates& candidates) { return LeastProgress(candidates); });
    }

    // The stalled body making the least progress gives its room of the
    // in-flight budget to a new request; true when one was told to.
    bool EvictStalledBody()
    {
        Evict evict;
        std::uint64_t wait = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            Progress* chosen = nullptr;
            for (auto& [connection, entry] : entries_) {
                Progress& progress = *entry.progress;
                if (progress.phase_ == Phase::kBody && progress.holdsBudget_ &&
                    (chosen == nullptr || progress.waitingSince_ < chosen->waitingSince_)) {
                    chosen = &progress;
                    evict = entry.evict;
                }
            }
            if (chosen == nullptr) {
                return false;
            }
            chosen->holdsBudget_ = false;
            wait = chosen->wait_;
        }
        evict(wait);
        return true;
    }

private:
    struct Entry {
        CallSource source;
        Evict evict;
        std::chrono::steady_clock::time_point since;
        Progress* progress = nullptr;
    };
    struct Candidate {
        const CallSource* source;
        // Bytes a second over its life, at least a second of it: a new
        // connection that has sent nothing yet counts as moving nothing.
        double rate;
        std::chrono::steady_clock::time_point since;
        Entry* entry;
    };
    using Candidates = std::vector<Candidate>;

    static const Candidate* LeastProgress(const Candidates& candidates)
    {
        const Candidate* least = nullptr;
        for (const auto& candidate : candidates) {
            if (least == nullptr || candidate.rate < least->rate ||
                (candidate.rate == least->rate && candidate.since < least->since)) {
                least = &candidate;
            }
        }
        return least;
    }

    // The share rule of the places at the hand-off (GivingWay): the networks
    // holding the most give way when they hold more than one more than the
    // newcomer's; else, within the newcomer's network, its addresses holding
    // the most when they hold more than one more than the newcomer's address.
    // The least progress among theirs goes. Where the shares name nobody, the
    // least progress of those whose network and address hold at least as many
    // as the newcomer's: a newcomer never takes the place of a host holding
    // fewer than its own (a colleague's fresh connection that has not sent its
    // request yet, against a neighbour's crowd at its share).
    static const Candidate* ByShares(const Candidates& candidates, const CallSource& newcomer)
    {
        SourceCounts counts;
        for (const auto& candidate : candidates) {
            counts.Add(*candidate.source);
        }
        std::size_t most = 0;
        for (const auto& candidate : candidates) {
            most = std::max(most, counts.Of(*candidate.source).first);
        }
        const auto [ownNetwork, ownAddress] = counts.Of(newcomer);
        const bool othersGive = most > ownNetwork + 1;
        std::size_t mostOfAddress = 0;
        for (const auto& candidate : candidates) {
            const auto [network, address] = counts.Of(*candidate.source);
            if (othersGive ? network == most : candidate.source->network == newcomer.network) {
                mostOfAddress = std::max(mostOfAddress, address);
            }
        }
        if (!othersGive && mostOfAddress <= ownAddress + 1) {
            Candidates notFewer;
            for (const auto& candidate : candidates) {
                const auto [network, address] = counts.Of(*candidate.source);
                if (network >= ownNetwork && address >= ownAddress) {
                    notFewer.push_back(candidate);
                }
            }
            return Pick(candidates, LeastProgress(notFewer));
        }
        Candidates giving;
        for (const auto& candidate : candidates) {
            const auto [network, address] = counts.Of(*candidate.source);
            if ((othersGive ? network == most : candidate.source->network == newcomer.network) &&
                address == mostOfAddress) {
                giving.push_back(candidate);
            }
        }
        return Pick(candidates, LeastProgress(giving));
    }

    // The candidate of all that chosen, picked from a subset, stands for.
    static const Candidate* Pick(const Candidates& candidates, const Candidate* chosen)
    {
        for (const auto& candidate : candidates) {
            if (chosen != nullptr && candidate.entry == chosen->entry) {
                return &candidate;
            }
        }
        return nullptr;
    }

    template <typename Choose>
    bool EvictChosen(Choose choose)
    {
        Evict evict;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            Candidates candidates;
            candidates.reserve(entries_.size());
            std::size_t leaving = 0;
            for (auto& [connection, entry] : entries_) {
                const Progress& progress = *entry.progress;
                leaving += progress.leaving_ ? 1 : 0;
                if (progress.phase_ == Phase::kWork || progress.loggedIn_ || progress.leaving_) {
                    continue;
                }
                const double seconds = std::max(1.0, std::chrono::duration<double>(now - entry.since).count());
                candidates.push_back(
                    {&entry.source, static_cast<double>(progress.moved_) / seconds, entry.since, &entry});
            }
            // Each that gives way holds its descriptor until its own thread
            // closes it: while many have yet to, a newcomer waits outside.
            const Candidate* chosen = leaving < kMostLeaving ? choose(candidates) : nullptr;
            if (chosen == nullptr) {
                return false;
            }
            chosen->entry->progress->leaving_ = true;
            evict = chosen->entry->evict;
        }
        evict(std::nullopt);
        return true;
    }

    static constexpr std::size_t kMostLeaving = 64;

    std::mutex mutex_;
    std::unordered_map<const void*, Entry> entries_;
};

}  // namespace korvan::web
