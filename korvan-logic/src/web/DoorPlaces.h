#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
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
// One login keeps its places up to a share like an address's, and the memory
// of its answers up to its part of half the budget, which the logins holding
// memory share; beyond them all of its connections give way like anybody's,
// so a login is no licence to hold the door or the memory. A crowd of
// connections that hold their places only to hold them, from however many
// addresses, keeps nobody out.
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
            between_ = false;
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

        // Its last request answered, it has nothing of a next one: kept open
        // for one that may come, or lingering after its last answer. Bytes of
        // a next request end it (false).
        void BetweenRequests(bool between) { between_ = between; }

    private:
        friend class DoorPlaces;
        static std::int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

        std::atomic<std::uint64_t> moved_{0};
        std::atomic<Phase> phase_{Phase::kHead};
        std::atomic<std::uint64_t> wait_{0};
        std::atomic<std::int64_t> waitingSince_{Now()};
        std::atomic<bool> holdsBudget_{false};
        std::atomic<bool> leaving_{false};
        std::atomic<bool> between_{false};
        std::atomic<std::size_t> held_{0};
    };

    // Whether a login still lasts (a session's token; safe from any thread),
    // how many connections one login keeps against callers without one, and
    // how many bytes of the memory budget the logins keep together. Set
    // before the first connection comes.
    void SetLogins(std::function<bool(const std::string&)> lasts, std::size_t share, std::size_t memoryShare)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        loginLasts_ = std::move(lasts);
        loginShare_ = share;
        loginMemoryShare_ = memoryShare;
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
    // lies excess bytes beyond it. The memory is shared as the places are:
    // its holders are weighed by the places their network and their address
    // hold (the newcomer's own connection among them; a newcomer asking on
    // its only connection weighs that one alone), and a holder gives way
    // only to a newcomer it outweighs, of another network when its network
    // holds more than the newcomer's, else of the same network when its
    // address holds more than the newcomer's address. A newcomer so never
    // leaves the one that gives way lighter than itself: equals stay within
    // one of each other and a crowd does not push its own out at every
    // request. A connection between requests (its answer gone, nothing of a
    // next request come; from before its bytes leave for an answer that
    // leaves whole in one call) weighs for nobody: it asks nothing, and its
    // client may have ended it before its thread has read that end; what
    // such an answer holds until that thread runs again is room on its way
    // for any newcomer. A caller's next request, a login's next step, comes
    // on a new connection at once: counting the one before, the caller would
    // weigh as two and, at an address of a crowd's network, as that whole
    // network, outweighed by nobody. The heaviest network goes first, its
    // heaviest address, its connection making the least progress, then the next,
    // until excess is given. A connection at its work keeps what it holds,
    // and so does a lasting login up to its part of the logins' share (its
    // oldest connections): what a login keeps weighs on none of its
    // neighbours, only on its own connections beyond it and on its own
    // newcomer (login: the lasting login the newcomer's request carries, if
    // any), which asks as heavy as its login holds there. Those told to go are
    // counted as gone: what they still hold is room on its way, their threads
    // are about to give it back, and refusing a newcomer frees none of it
    // (under load the whole budget, and more, can sit with connections that
    // are closing). That room is only for a newcomer others outweigh,
    // counting those told to go: the heaviest holder's own newcomers would
    // otherwise take back at once what its connections give up for others.
    // So those who stay hold the budget at most, and those leaving what at
    // most kMostLeaving connections hold, and a newcomer others outweigh is
    // let in on what is on its way once that many are leaving. False when
    // nobody gives way and not enough is on its way: nobody outweighs the
    // newcomer.
    bool MakeMemoryRoom(const CallSource& newcomer, std::size_t excess, const std::string& login = {})
    {
        std::vector<Evict> evicts;
        std::size_t onItsWay = 0;
        std::size_t leavingRoom = 0;
        bool mostLeaving = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            const auto kept = KeptMemoryLocked();
            // Places, those told to go included (all) and not (staying).
            SourceCounts all;
            SourceCounts staying;
            // A login's connections beyond what it keeps weigh with those it
            // keeps at their address and network: a login holding its share
            // and one answer more would otherwise weigh as a caller on its
            // one connection, and a colleague beside it find nobody to give
            // way. What it keeps still weighs on none of its neighbours.
            std::unordered_map<std::string, std::size_t> keptOfLogin;
            for (const Entry* entry : kept) {
                ++keptOfLogin[entry->login + '\n' + entry->source.network];
                ++keptOfLogin[entry->login + '\n' + entry->source.network + '\n' + entry->source.address];
            }
            const auto keptAt = [&keptOfLogin](const std::string& of, const CallSource& source) {
                if (of.empty() || keptOfLogin.empty()) {
                    return SourceCounts::Count{0, 0};
                }
                const auto network = of + '\n' + source.network;
                const auto found = keptOfLogin.find(network);
                const auto at = keptOfLogin.find(network + '\n' + source.address);
                return SourceCounts::Count{found == keptOfLogin.end() ? 0 : found->second,
                                           at == keptOfLogin.end() ? 0 : at->second};
            };
            // So does the newcomer's: a login beyond its share asks as heavy
            // as it holds, not as a caller on its one connection.
            const auto ownKept = keptAt(login, newcomer);
            struct Holder {
                Candidate candidate;
                std::size_t held;
                // What its login keeps at its network and its address.
                SourceCounts::Count kept;
            };
            std::vector<Holder> holders;
            std::size_t leaving = 0;
            std::size_t leavingHeld = 0;
            // What connections between requests still hold: an answer gone
            // whole whose thread has not run again to give its room back.
            // That room comes whoever asks, as it would have come a moment
            // later, and nobody is told to go for it.
            std::size_t freeing = 0;
            for (auto& [connection, entry] : entries_) {
                const Progress& progress = *entry.progress;
                const std::size_t held = progress.held_;
                // One told to go that has closed holds nothing any more.
                if (progress.leaving_ && held > 0) {
                    ++leaving;
                }
                if (progress.between_) {
                    freeing += held;
                } else if (progress.leaving_) {
                    leavingHeld += held;
                }
                if (kept.contains(&entry) || progress.between_) {
                    continue;
                }
                all.Add(entry.source);
                if (progress.leaving_) {
                    continue;
                }
                staying.Add(entry.source);
                if (held > 0 && progress.phase_ != Phase::kWork) {
                    holders.push_back({{&entry.source, Rate(entry, now), entry.since, &entry},
                                       held,
                                       keptAt(entry.login, entry.source)});
                }
            }
            const auto [allNetwork, allAddress] = OwnWeight(all, newcomer, ownKept);
            const bool outweighed =
                all.MostOfNetworks() > allNetwork || all.MostOfAddressesIn(newcomer.network) > allAddress;
            leavingRoom = outweighed ? leavingHeld : 0;
            onItsWay = freeing + leavingRoom;
            std::size_t given = onItsWay;
            // The newcomer is weighed with its connections told to go, as for
            // the room on its way: they are there until they close, and one
            // of a crowd whose other connection has just been told to give
            // way to somebody else would otherwise weigh as a caller on its
            // one connection, and push out a colleague inside a heavier
            // network, its lone connection at its work's answer.
            const auto ownNetwork = allNetwork;
            const auto ownAddress = allAddress;
            while (given < excess && leaving + evicts.size() < kMostLeaving) {
                // Heaviest network, then heaviest address, then least progress.
                const auto weigh = [&staying](const Holder& holder) {
                    const auto [network, address] = staying.Of(*holder.candidate.source);
                    return SourceCounts::Count{network + holder.kept.first, address + holder.kept.second};
                };
                const auto weight = [&weigh](const Holder& holder) {
                    const auto [network, address] = weigh(holder);
                    return std::make_tuple(network, address, -holder.candidate.rate,
                                           -holder.candidate.since.time_since_epoch().count());
                };
                auto chosen = holders.end();
                for (auto holder = holders.begin(); holder != holders.end(); ++holder) {
                    const auto [network, address] = weigh(*holder);
                    const bool outweighs = holder->candidate.source->network == newcomer.network ? address > ownAddress
                                                                                                 : network > ownNetwork;
                    if (outweighs && (chosen == holders.end() || weight(*holder) > weight(*chosen))) {
                        chosen = holder;
                    }
                }
                if (chosen == holders.end()) {
                    break;
                }
                Entry& entry = *chosen->candidate.entry;
                entry.progress->leaving_ = true;
                evicts.push_back(entry.evict);
                given += chosen->held;
                staying.Remove(entry.source);
                holders.erase(chosen);
            }
            mostLeaving = leaving + evicts.size() >= kMostLeaving;
        }
        for (const auto& evict : evicts) {
            evict(std::nullopt);
        }
        // Once as many as may leave at once are leaving, nobody more can be
        // told: what they hold is all the room there will be for a while,
        // and refusing a newcomer they give way to frees none of it. Under
        // load they can be those a colleague's last request told to go, not
        // yet closed, while the crowd has filled the budget again.
        return !evicts.empty() || onItsWay >= excess || (leavingRoom > 0 && mostLeaving);
    }

    // Whether a request carrying this login is let in whatever the memory
    // budget holds: the login lasts and its connections hold less than its
    // part of the logins' share, which the lasting logins holding memory
    // (this one among them) divide evenly. Beyond it, its requests are weighed
    // like anybody's.
    bool LoginHasMemoryRoom(const std::string& login)
    {
        if (login.empty()) {
            return false;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!loginLasts_ || !loginLasts_(login)) {
            return false;
        }
        std::size_t held = 0;
        std::size_t logins = 1;
        for (const auto& [other, entries] : LastingLoginsLocked()) {
            const auto weighed = MemoryOf(entries);
            if (other == login) {
                held = weighed;
            } else if (weighed > 0) {
                ++logins;
            }
        }
        return held < loginMemoryShare_ / logins;
    }

    // The places the newcomer's network and address hold, as the memory
    // weighs them (kept: what its login keeps there): a caller asking on its
    // one connection weighs that one alone, not the crowd its network may
    // hold, which would otherwise leave it outweighed by nobody while the
    // crowd's memory sits in other networks.
    static SourceCounts::Count OwnWeight(const SourceCounts& counts, const CallSource& newcomer,
                                         SourceCounts::Count kept = {0, 0})
    {
        const auto [held, heldAt] = counts.Of(newcomer);
        const auto network = held + kept.first;
        const auto address = heldAt + kept.second;
        return {address <= 1 ? address : network, address};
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
    // they carry, the oldest of each lasting login up to its share.
    std::unordered_set<const Entry*> KeptForLoginsLocked() const
    {
        std::unordered_set<const Entry*> kept;
        for (const auto& [login, entries] : LastingLoginsLocked()) {
            const auto share = static_cast<std::ptrdiff_t>(std::min(entries.size(), loginShare_));
            kept.insert(entries.begin(), entries.begin() + share);
        }
        return kept;
    }

    // Under the lock: the connections that keep what they hold of the memory
    // budget for the login they carry. The lasting logins keep the logins'
    // share together, not each: two logins reading the trail would otherwise
    // hold the whole budget, and every further login as much again. Each
    // keeps its oldest connections up to an even part of what the lighter
    // ones leave of it. A connection holding nothing keeps nothing: it
    // weighs as a place like anybody's, and a login's request asking on it
    // with its share full would otherwise weigh nothing and push out anybody
    // holding an answer.
    std::unordered_set<const Entry*> KeptMemoryLocked() const
    {
        auto logins = LastingLoginsLocked();
        std::vector<std::pair<std::size_t, const std::vector<const Entry*>*>> byWeight;
        for (const auto& [login, entries] : logins) {
            byWeight.emplace_back(MemoryOf(entries), &entries);
        }
        std::sort(byWeight.begin(), byWeight.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::unordered_set<const Entry*> kept;
        std::size_t left = loginMemoryShare_;
        for (std::size_t i = 0; i < byWeight.size(); ++i) {
            const std::size_t part = left / (byWeight.size() - i);
            std::size_t weighed = 0;
            for (const Entry* entry : *byWeight[i].second) {
                const std::size_t held = entry->progress->held_;
                if (weighed + held > part) {
                    break;
                }
                if (held > 0) {
                    weighed += held;
                    kept.insert(entry);
                }
            }
            left -= weighed;
        }
        return kept;
    }

    static std::size_t MemoryOf(const std::vector<const Entry*>& entries)
    {
        std::size_t held = 0;
        for (const Entry* entry : entries) {
            held += entry->progress->held_;
        }
        return held;
    }

    // Under the lock: the connections of each lasting login, the oldest
    // first; each login is asked once whether it lasts.
    std::unordered_map<std::string, std::vector<const Entry*>> LastingLoginsLocked() const
    {
        std::unordered_map<std::string, std::vector<const Entry*>> byLogin;
        for (const auto& [connection, entry] : entries_) {
            if (!entry.login.empty()) {
                byLogin[entry.login].push_back(&entry);
            }
        }
        for (auto login = byLogin.begin(); login != byLogin.end();) {
            if (!loginLasts_ || !loginLasts_(login->first)) {
                login = byLogin.erase(login);
                continue;
            }
            std::sort(login->second.begin(), login->second.end(),
                      [](const Entry* a, const Entry* b) { return a->since < b->since; });
            ++login;
        }
        return byLogin;
    }

    static constexpr std::size_t kMostLeaving = 64;

    std::mutex mutex_;
    std::unordered_map<const void*, Entry> entries_;
    // Every entry's source, counted.
    SourceCounts held_;
    std::function<bool(const std::string&)> loginLasts_;
    std::size_t loginShare_ = 0;
    std::size_t loginMemoryShare_ = 0;
};

}  // namespace korvan::web
