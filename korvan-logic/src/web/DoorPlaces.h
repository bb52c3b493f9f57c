#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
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
// and so does one carrying a login against a caller without one. A
// connection carries the login of its last request, and only while that
// login lasts: once it has ended (a logout, its user's record changed, its
// idle end) or the connection's next request names none, the connection is a
// stranger's again and counts against its address's and network's shares.
// One login keeps its places up to a share like an address's; beyond it all
// of its connections give way like anybody's, so a login is no licence to hold
// the door. A crowd of connections that hold their places only to hold them,
// from however many addresses, keeps nobody out.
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

        // What its body being read or its answer waiting to be sent holds of
        // the memory budget.
        void Holds(std::size_t bytes) { held_ = bytes; }

    private:
        friend class DoorPlaces;
        static std::int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

        std::atomic<std::uint64_t> moved_{0};
        std::atomic<Phase> phase_{Phase::kHead};
        std::atomic<std::uint64_t> wait_{0};
        std::atomic<std::int64_t> waitingSince_{Now()};
        std::atomic<bool> holdsBudget_{false};
        std::atomic<bool> leaving_{false};
        std::atomic<std::size_t> held_{0};
    };

    // Whether a login still lasts (a session's token; safe from any thread),
    // and how many connections one login keeps against callers without one.
    // Set before the first connection comes.
    void SetLogins(std::function<bool(const std::string&)> lasts, std::size_t share)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        loginLasts_ = std::move(lasts);
        loginShare_ = share;
    }

    // A connection is known here from its start to its end; login: the
    // session its first request presented at the door, if any.
    void Add(const void* connection, CallSource source, Evict evict, Progress& progress, std::string login = {})
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        auto& entry = entries_[connection];
        if (entry.progress != nullptr) {
            held_.Remove(entry.source);
        }
        held_.Add(source);
        entry.source = std::move(source);
        entry.evict = std::move(evict);
        entry.since = std::chrono::steady_clock::now();
        entry.progress = &progress;
        entry.login = std::move(login);
    }

    // The login the connection's latest request carries (its session's token
    // when that session is logged in; empty for none).
    void Carry(const void* connection, std::string login)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (const auto found = entries_.find(connection); found != entries_.end()) {
            found->second.login = std::move(login);
        }
    }

    // Whether a caller presenting this logged-in session may still be let in
    // past callers without one: its login holds fewer than its share.
    bool LoginHasRoom(const std::string& login)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto held = std::count_if(entries_.begin(), entries_.end(),
                                        [&login](const auto& entry) { return entry.second.login == login; });
        return static_cast<std::size_t>(held) < loginShare_;
    }

    void Remove(const void* connection)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (const auto found = entries_.find(connection); found != entries_.end()) {
            held_.Remove(found->second.source);
            entries_.erase(found);
        }
    }

    // Whether a newcomer from source would only take the place of its equals
    // when every place is taken: its address holds places already, no network
    // holds more than one more than its own and no address of its network more
    // than one more than its address. Such a newcomer takes the place of an
    // equal only once its request has come, and costs nothing before: a crowd
    // holding its share that sends nothing and connects again as soon as it
    // is closed would otherwise push its own out one by one, each pushed one
    // queueing again in the system ahead of a colleague who holds no place.
    // Cheap: the counts are kept as connections come and go.
    bool HoldsItsShare(const CallSource& source)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto [network, address] = held_.Of(source);
        return address > 0 && held_.MostOfNetworks() <= network + 1 &&
               held_.MostOfAddressesIn(source.network) <= address + 1;
    }

    // Makes room for a new connection from newcomer: true when one was told
    // to give way.
    bool MakeRoom(const CallSource& newcomer)
    {
        return EvictChosen(
            [this, &newcomer](const Candidates& candidates) { return ByShares(candidates, held_, newcomer); });
    }

    // Makes room for a caller with a logged-in session: the connection of a
    // caller without one making the least progress gives way, wherever it is
    // from.
    bool MakeRoomForSession()
    {
        return EvictChosen(
            [this](const Candidates& candidates) { return ByShares(candidates, held_, CallSource{}); });
    }

    // Makes room in the memory budget for a request from newcomer, whose need
    // lies excess bytes beyond it. The memory is shared as the places are,
    // weighed by the bytes held: the network holding the most gives way when
    // it holds more than the newcomer's, else within the newcomer's network
    // its address holding the most when it holds more than the newcomer's
    // address; of those, the connection making the least progress goes, then
    // the next, until excess is given. A connection at its work and one kept
    // for a lasting login keep theirs. What connections already told to go
    // still hold counts as given: their threads are about to give it back, and
    // refusing a newcomer frees none of it (under load the whole budget, and
    // more, can sit with connections that are closing). Only for a newcomer
    // that others outweigh (counting what those told to go still hold): the
    // heaviest holder's own newcomers would otherwise take back at once what
    // its connections give up for others. So those who stay hold the budget
    // at most, and those leaving what at most kMostLeaving connections hold.
    // False when nobody gives way and not enough is on its way: the
    // newcomer's own address holds the most.
    bool MakeMemoryRoom(const CallSource& newcomer, std::size_t excess)
    {
        std::vector<Evict> evicts;
        std::size_t onItsWay = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            const auto kept = KeptForLoginsLocked();
            struct Holder {
                Candidate candidate;
                std::size_t held;
            };
            std::vector<Holder> holders;
            std::unordered_map<std::string, std::size_t> networks;
            std::unordered_map<std::string, std::size_t> addresses;
            std::size_t leaving = 0;
            std::size_t leavingHeld = 0;
            // What each holds, those told to go included: room on its way is
            // for a newcomer that others outweigh, not for the heaviest holder
            // to take back what its own give up.
            std::unordered_map<std::string, std::size_t> allNetworks;
            std::unordered_map<std::string, std::size_t> allAddresses;
            for (auto& [connection, entry] : entries_) {
                const Progress& progress = *entry.progress;
                leaving += progress.leaving_ ? 1 : 0;
                const std::size_t held = progress.held_;
                leavingHeld += progress.leaving_ ? held : 0;
                allNetworks[entry.source.network] += held;
                allAddresses[entry.source.address] += held;
                if (held == 0 || progress.phase_ == Phase::kWork || progress.leaving_ || kept.contains(&entry)) {
                    continue;
                }
                networks[entry.source.network] += held;
                addresses[entry.source.address] += held;
                holders.push_back({{&entry.source, Rate(entry, now), entry.since, &entry}, held});
            }
            const auto of = [](const auto& map, const std::string& key) {
                const auto found = map.find(key);
                return found == map.end() ? std::size_t{0} : found->second;
            };
            const bool outweighed =
                std::any_of(allNetworks.begin(), allNetworks.end(),
                            [&](const auto& network) { return network.second > of(allNetworks, newcomer.network); }) ||
                std::any_of(entries_.begin(), entries_.end(), [&](const auto& other) {
                    return other.second.source.network == newcomer.network &&
                           of(allAddresses, other.second.source.address) > of(allAddresses, newcomer.address);
                });
            onItsWay = outweighed ? leavingHeld : 0;
            std::size_t given = onItsWay;
            while (given < excess && leaving + evicts.size() < kMostLeaving) {
                std::string network = newcomer.network;
                for (const auto& [name, held] : networks) {
                    if (held > of(networks, network)) {
                        network = name;
                    }
                }
                std::string address;
                std::size_t most = 0;
                for (const auto& holder : holders) {
                    const auto held = of(addresses, holder.candidate.source->address);
                    if (holder.candidate.source->network == network && held > most) {
                        address = holder.candidate.source->address;
                        most = held;
                    }
                }
                if (most == 0 || (network == newcomer.network && most <= of(addresses, newcomer.address))) {
                    break;
                }
                auto chosen = holders.end();
                for (auto holder = holders.begin(); holder != holders.end(); ++holder) {
                    if (holder->candidate.source->address == address &&
                        (chosen == holders.end() || holder->candidate.rate < chosen->candidate.rate)) {
                        chosen = holder;
                    }
                }
                Entry& entry = *chosen->candidate.entry;
                entry.progress->leaving_ = true;
                evicts.push_back(entry.evict);
                given += chosen->held;
                networks[entry.source.network] -= chosen->held;
                addresses[entry.source.address] -= chosen->held;
                holders.erase(chosen);
            }
        }
        for (const auto& evict : evicts) {
            evict(std::nullopt);
        }
        return !evicts.empty() || onItsWay >= excess;
    }

    // How long a body must have brought nothing to count as stalled. A body
    // that has just begun is a request on its way (a login's password, its
    // bytes read a moment after its head), not one holding room for nothing.
    static constexpr std::chrono::seconds kBodyStalledAfter{2};

    // The stalled body making the least progress gives its room of the
    // in-flight budget to a new request; true when one was told to. Only a
    // body that has brought nothing for stalledAfter counts.
    bool EvictStalledBody(std::chrono::steady_clock::duration stalledAfter = kBodyStalledAfter)
    {
        Evict evict;
        std::uint64_t wait = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto stalledSince = Progress::Now() - stalledAfter.count();
            Progress* chosen = nullptr;
            for (auto& [connection, entry] : entries_) {
                Progress& progress = *entry.progress;
                if (progress.phase_ == Phase::kBody && progress.holdsBudget_ && progress.waitingSince_ <= stalledSince &&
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
        std::string login;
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

    // Bytes a second over its life, at least a second of it.
    static double Rate(const Entry& entry, std::chrono::steady_clock::time_point now)
    {
        const double seconds = std::max(1.0, std::chrono::duration<double>(now - entry.since).count());
        return static_cast<double>(entry.progress->moved_) / seconds;
    }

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
    // request yet, against a neighbour's crowd at its share). counts: what
    // every source holds, its connections that may not give way included (at
    // their work, kept for a login, already told to go): they hold places all
    // the same, and a crowd whose own are all so would otherwise count as
    // holding none.
    static const Candidate* ByShares(const Candidates& candidates, const SourceCounts& counts,
                                     const CallSource& newcomer)
    {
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
            const auto kept = KeptForLoginsLocked();
            Candidates candidates;
            candidates.reserve(entries_.size());
            std::size_t leaving = 0;
            for (auto& [connection, entry] : entries_) {
                const Progress& progress = *entry.progress;
                leaving += progress.leaving_ ? 1 : 0;
                if (progress.phase_ == Phase::kWork || progress.leaving_ || kept.contains(&entry)) {
                    continue;
                }
                candidates.push_back({&entry.source, Rate(entry, now), entry.since, &entry});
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

    // Under the lock: the connections that keep their places for the login
    // they carry, the oldest of each lasting login up to its share; each
    // login is asked once whether it lasts.
    std::unordered_set<const Entry*> KeptForLoginsLocked() const
    {
        std::unordered_map<std::string, std::vector<const Entry*>> byLogin;
        for (const auto& [connection, entry] : entries_) {
            if (!entry.login.empty()) {
                byLogin[entry.login].push_back(&entry);
            }
        }
        std::unordered_set<const Entry*> kept;
        for (auto& [login, held] : byLogin) {
            if (!loginLasts_ || !loginLasts_(login)) {
                continue;
            }
            const auto share = std::min(held.size(), loginShare_);
            std::partial_sort(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(share), held.end(),
                              [](const Entry* a, const Entry* b) { return a->since < b->since; });
            kept.insert(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(share));
        }
        return kept;
    }

    static constexpr std::size_t kMostLeaving = 64;

    std::mutex mutex_;
    std::unordered_map<const void*, Entry> entries_;
    // Every entry's source, counted.
    SourceCounts held_;
    std::function<bool(const std::string&)> loginLasts_;
    std::size_t loginShare_ = 0;
};

}  // namespace korvan::web
