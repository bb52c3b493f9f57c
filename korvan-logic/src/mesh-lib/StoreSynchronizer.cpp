#include "korvan-logic/mesh-lib/StoreSynchronizer.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <sodium.h>

#include "kesto-utils/OffLoopWorks.h"
#include "korvan-logic/mesh-lib/Store.h"

namespace kesto::mesh {

StoreSynchronizer::StoreSynchronizer(std::shared_ptr<Store> store,
                                     std::unique_ptr<IStoreSyncHttpRequestExecutor> executor, int peerPort,
                                     std::shared_ptr<MeshAuth> auth) :
    store_(std::move(store)), executor_(std::move(executor)), peerPort_(peerPort), auth_(std::move(auth))
{
}

StoreSynchronizer::~StoreSynchronizer()
{
    Shutdown();
}

void StoreSynchronizer::AddSyncCallback(sigc::slot<void()> callback)
{
    callbacks_.push_back(std::move(callback));
}

void StoreSynchronizer::SetTimings(const Timings& timings)
{
    const std::lock_guard lock(queueMutex_);
    timings_ = timings;
}

void StoreSynchronizer::SetRetryPause(std::chrono::milliseconds pause)
{
    const std::lock_guard lock(queueMutex_);
    timings_.retryPause = pause;
}

void StoreSynchronizer::SetClock(SteadyClock clock)
{
    const std::lock_guard lock(queueMutex_);
    clock_ = clock ? std::move(clock) : SteadyClock(&std::chrono::steady_clock::now);
}

void StoreSynchronizer::SetLocalAddress(std::function<std::string(const std::string& peer)> localAddress)
{
    const std::lock_guard lock(queueMutex_);
    localAddress_ = std::move(localAddress);
}

void StoreSynchronizer::SetFetchObserver(std::function<void(const std::string& address)> observer)
{
    const std::lock_guard lock(queueMutex_);
    fetchObserver_ = std::move(observer);
}

std::string StoreSynchronizer::FirstToTake(const std::string& hash, std::vector<std::string> members)
{
    // A keyed hash of each address under the store's hash: every member
    // draws the same order, and each store another one, so no member takes
    // every slow member's stores.
    const auto draw = [&hash](const std::string& address) {
        std::array<unsigned char, 8> out{};
        crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(address.data()),
                           address.size(), reinterpret_cast<const unsigned char*>(hash.data()),
                           std::min<std::size_t>(hash.size(), crypto_generichash_KEYBYTES_MAX));
        return std::make_pair(out, address);
    };
    std::optional<std::pair<std::array<unsigned char, 8>, std::string>> best;
    for (const std::string& address : members) {
        auto drawn = draw(address);
        if (!best || drawn < *best) {
            best = std::move(drawn);
        }
    }
    return best ? best->second : std::string();
}

bool StoreSynchronizer::IsResting(const PeerState& peer, TimePoint now) const
{
    // One that leaves its store to another member is not asked while that
    // one takes it.
    if (peer.leftUntil && now < *peer.leftUntil) {
        return true;
    }
    // Only an address that never answered rests long: a peer that answered
    // before and was cut off (a loaded link) is asked again soon.
    if (!peer.failed) {
        return false;
    }
    const auto rest =
        peer.everAnswered ? timings_.retrySoon : timings_.retryPause + timings_.retryPause * peer.restDraw / 2000;
    return now < *peer.failed + rest;
}

std::chrono::steady_clock::duration StoreSynchronizer::LinkTime(std::size_t bytes) const
{
    // This instrument's link as it was last measured, as the fetches under
    // way share it; until one is measured, and never beyond it, the slowest
    // link the site serves. The last measure, not the best of several: a
    // link that slowed would otherwise keep its fast measure, and every
    // fetch over it would be cut as running long, measuring nothing.
    const std::chrono::nanoseconds perByte =
        std::min(timings_.slowestLinkTimePerByte, linkTime_.value_or(timings_.slowestLinkTimePerByte));
    return perByte * static_cast<std::int64_t>(kFetchWorkers) * static_cast<std::int64_t>(bytes);
}

std::chrono::nanoseconds StoreSynchronizer::LinkTimePerByte() const
{
    const std::lock_guard lock(queueMutex_);
    return LinkTime(1) / static_cast<std::int64_t>(kFetchWorkers);
}

std::chrono::steady_clock::duration StoreSynchronizer::Ran(const PeerState& state, TimePoint now) const
{
    return now - state.fetchStarted - LinkTime(executor_->Received(state.address));
}

void StoreSynchronizer::MeasureLink(std::size_t bytes, std::chrono::steady_clock::duration took, bool cut)
{
    if (took <= std::chrono::steady_clock::duration::zero()) {
        return;
    }
    // A short answer measures the round trips more than the link. A fetch
    // cut short measures it all the same, with what came before the cut: it
    // was cut because its bytes came slower than the measure allowed.
    if (cut) {
        bytes = std::max(bytes, kLinkMeasureBytes);
    } else if (bytes < kLinkMeasureBytes) {
        return;
    }
    linkTime_ = std::chrono::duration_cast<std::chrono::nanoseconds>(took) / static_cast<std::int64_t>(bytes);
}

std::uint16_t StoreSynchronizer::DrawRest()
{
    // Addresses that failed in one burst (hundreds of them, fetched as they
    // were heard) would all be asked again in one burst a pause later, and so
    // on for as long as they send; drawn rests spread them out.
    return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 999)(restDraws_));
}

bool StoreSynchronizer::WasMerged(const std::string& hash, const std::string& address) const
{
    const std::uint64_t generation = store_->Generation();
    return std::any_of(merged_.begin(), merged_.end(), [&](const Merged& taken) {
        return taken.hash == hash && taken.generation == generation &&
               (taken.onlyFrom.empty() || taken.onlyFrom == address);
    });
}

bool StoreSynchronizer::IsUnmerged(const std::string& hash, const std::string& address) const
{
    return !WasMerged(hash, address) && !store_->HadHash(hash);
}

bool StoreSynchronizer::MakeRoom(TimePoint now, bool forNewStore)
{
    if (peers_.size() < kMaxPeers) {
        return true;
    }
    // Addresses gone quiet first, whatever they did before.
    std::erase_if(peers_, [this, now](const auto& peer) {
        return !peer.second.fetching && now - peer.second.seen >= timings_.peerLifetime;
    });
    if (peers_.size() < kMaxPeers) {
        return true;
    }
    // Then an address that never answered; for a store not merged here also
    // one whose answers brought nothing new (an insider's empty store kept
    // alive by a datagram now and then must not keep a member out). Of
    // those, one not waiting before one that waits, and one never fetched
    // from (perhaps a new member) last; one resting after a failure after
    // the others; then the one heard longest ago. Peers that brought
    // something new and fetches under way stay.
    const auto order = [this, now](const PeerState& state) {
        const int waiting = !state.waiting ? 0 : state.fetched ? 1 : 2;
        return std::make_tuple(waiting, IsResting(state, now), state.everAnswered, state.seen);
    };
    auto victim = peers_.end();
    for (auto peer = peers_.begin(); peer != peers_.end(); ++peer) {
        const PeerState& state = peer->second;
        if (state.fetching || state.broughtNew || (state.everAnswered && !forNewStore)) {
            continue;
        }
        if (victim == peers_.end() || order(state) < order(victim->second)) {
            victim = peer;
        }
    }
    if (victim == peers_.end()) {
        return false;
    }
    Forget(victim);
    return true;
}

void StoreSynchronizer::Forget(Peers::iterator peer)
{
    const PeerState& state = peer->second;
    if (state.fetched) {
        const std::uint64_t order = ++forgets_;
        forgotten_[peer->first] =
            Forgotten{order, state.everAnswered, state.ranLong, state.lastFetch, state.failed, state.restDraw};
        forgottenOrder_.emplace_back(peer->first, order);
        while (forgottenOrder_.size() > kMaxPeers) {
            const auto& [address, oldest] = forgottenOrder_.front();
            if (const auto gone = forgotten_.find(address); gone != forgotten_.end() && gone->second.order == oldest) {
                forgotten_.erase(gone);
            }
            forgottenOrder_.pop_front();
        }
    }
    peers_.erase(peer);
}

StoreSynchronizer::Peers::iterator StoreSynchronizer::Admit(const std::string& address)
{
    const auto peer = peers_.emplace(address, PeerState{}).first;
    peer->second.address = address;
    if (const auto known = forgotten_.find(address); known != forgotten_.end()) {
        PeerState& state = peer->second;
        state.fetched = true;
        state.everAnswered = known->second.everAnswered;
        state.ranLong = known->second.ranLong;
        state.lastFetch = known->second.lastFetch;
        state.failed = known->second.failed;
        state.restDraw = known->second.restDraw;
        forgotten_.erase(known);
    }
    return peer;
}

void StoreSynchronizer::Enqueue(const DiscoveredHost& host)
{
    const std::string address = host.GetIpAddress();
    const std::lock_guard lock(queueMutex_);
    if (stopping_) {
        return;
    }
    const TimePoint now = clock_();
    auto peer = peers_.find(address);
    if (peer == peers_.end()) {
        // A full table is asked whether the store is new here only then.
        if (!MakeRoom(now, peers_.size() >= kMaxPeers && IsUnmerged(host.GetHash(), address))) {
            return;
        }
        peer = Admit(address);
    }
    peer->second.seen = now;
    const std::string& theirs = host.GetHash();
    peer->second.announced = theirs;
    // A store other than the one left to another member is asked for again.
    if (peer->second.leftUntil && theirs != peer->second.leftStore) {
        peer->second.leftUntil.reset();
    }
    // A peer whose fetch failed lately is not asked again before its pause
    // ends; its datagrams meanwhile cost nothing.
    if (IsResting(peer->second, now)) {
        return;
    }
    // At rest every datagram of the site names our own store: it wakes no
    // fetching thread. Nor does a store we had or took in (merges only add,
    // so such a peer has nothing we lack); a datagram it sent before is
    // outdated by this one.
    if (theirs == store_->GetHash() || WasMerged(theirs, address) || store_->HadHash(theirs)) {
        peer->second.waiting.reset();
        // While a slow maker's store comes, the members that lack it announce
        // ours, and the maker's own datagrams may be lost on its link: these
        // have the fetches under way looked at too.
        if (otherFetches_ > 0 || fairFetching_) {
            LeaveSlowStores(now);
        }
        return;
    }
    // A peer keeps its place in the queue while its newer datagrams replace
    // the one waiting: one that sends often does not fall behind for it.
    if (!peer->second.waiting) {
        peer->second.arrival = ++arrivals_;
        peer->second.hashSince = peer->second.arrival;
    } else if (peer->second.waiting->GetHash() != theirs) {
        peer->second.hashSince = ++arrivals_;
    }
    peer->second.waiting = host;
    if (workers_.empty()) {
        for (std::size_t i = 0; i < kFetchWorkers; ++i) {
            workers_.emplace_back([this] { FetchQueued(); });
        }
    }
    CutLongFetch(now);
    LeaveSlowStores(now);
    queued_.notify_one();
}

std::vector<const StoreSynchronizer::PeerState*> StoreSynchronizer::FetchesUnderWay() const
{
    std::vector<const PeerState*> underWay;
    for (const auto& [address, state] : peers_) {
        if (state.fetching) {
            underWay.push_back(&state);
        }
    }
    return underWay;
}

bool StoreSynchronizer::HeldBack(const std::string& hash, Rank rank, TimePoint now,
                                 const std::vector<const PeerState*>& underWay) const
{
    // A store being fetched is not fetched from a second peer at once: once
    // it is merged the others that hold it have nothing for us, and if its
    // fetch fails the next of them is asked. Only while that fetch is prompt
    // and its address ranked no lower, though: an address that announces a
    // member's new store and then holds its fetch must not hold the store.
    return std::any_of(underWay.begin(), underWay.end(), [&](const PeerState* state) {
        return state->fetchingHash == hash && state->fetchingRank <= rank &&
               Ran(*state, now) < timings_.promptFetch;
    });
}

StoreSynchronizer::Peers::iterator StoreSynchronizer::LongestWaitingStore(TimePoint now,
                                                                         const std::vector<const PeerState*>& underWay)
{
    // An address is fetched again only for a store not merged here, so one
    // that is asked often announces a new store as often and waits behind a
    // member's store announced before: whatever addresses with standing do,
    // a member's new store takes this place within one fetch, cut at
    // promptFetch for it. Whatever the member's last fetch brought, too: a
    // member whose answer added nothing (it had merged ours meanwhile) looks
    // like any address that brings nothing, so those take this place too, by
    // the age of their stores, every other turn: a store of the others
    // (a newcomer's, a member's with standing) waits behind at most one of
    // them, and the member behind those of them announced before it, once
    // each. Addresses whose last fetch ran long wait for the other places.
    auto oldest = peers_.end();
    auto oldestNothingNew = peers_.end();
    for (auto peer = peers_.begin(); peer != peers_.end(); ++peer) {
        const PeerState& state = peer->second;
        const Rank rank = RankOf(state);
        if (!state.waiting || state.fetching || rank > Rank::kNothingNew ||
            HeldBack(state.waiting->GetHash(), rank, now, underWay)) {
            continue;
        }
        auto& kind = rank == Rank::kNothingNew ? oldestNothingNew : oldest;
        if (kind == peers_.end() || state.hashSince < kind->second.hashSince) {
            kind = peer;
        }
    }
    if (oldestNothingNew != peers_.end() && (fairTurnOfNothingNew_ || oldest == peers_.end())) {
        return oldestNothingNew;
    }
    return oldest;
}

StoreSynchronizer::Peers::iterator StoreSynchronizer::NextPeer(bool anyPlace, bool* fair)
{
    const TimePoint now = clock_();
    const auto underWay = FetchesUnderWay();
    if (fair != nullptr) {
        *fair = false;
        if (!fairFetching_) {
            if (const auto oldest = LongestWaitingStore(now, underWay); oldest != peers_.end()) {
                *fair = true;
                return oldest;
            }
        }
    }
    // By rank (RankOf), each while its kind holds fewer than its share of the
    // threads; in each rank the one fetched longest ago (never first), then
    // the one that waited longest, so no address takes a second turn while
    // another waits for its first.
    const auto order = [](const PeerState& state) {
        return std::make_tuple(RankOf(state), state.lastFetch, state.arrival);
    };
    auto next = peers_.end();
    for (auto peer = peers_.begin(); peer != peers_.end(); ++peer) {
        const PeerState& state = peer->second;
        if (!state.waiting || state.fetching || (!anyPlace && !HasPlace(RankOf(state)))) {
            continue;
        }
        if (HeldBack(state.waiting->GetHash(), RankOf(state), now, underWay)) {
            continue;
        }
        if (next == peers_.end() || order(state) < order(next->second)) {
            next = peer;
        }
    }
    return next;
}

StoreSynchronizer::Rank StoreSynchronizer::RankOf(const PeerState& state)
{
    if (state.ranLong) {
        return Rank::kRanLong;
    }
    // A member whose last fetch failed at once (a loaded link, a restart)
    // still goes before addresses never fetched from and those that brought
    // nothing, within the newcomers' share.
    if (state.broughtNew) {
        return state.prompt ? Rank::kUseful : Rank::kMember;
    }
    return state.fetched ? Rank::kNothingNew : Rank::kNeverFetched;
}

bool StoreSynchronizer::HasPlace(Rank rank) const
{
    if (otherFetches_ + 1 >= kFetchWorkers) {
        return false;
    }
    if (rank == Rank::kUseful) {
        return true;
    }
    if (newcomerFetches_ >= kNewcomerWorkers) {
        return false;
    }
    return rank < Rank::kNothingNew || shareFetches_ < kUnprovenWorkers;
}

std::size_t StoreSynchronizer::WaitingCount() const
{
    const std::lock_guard lock(queueMutex_);
    return static_cast<std::size_t>(
        std::count_if(peers_.begin(), peers_.end(), [](const auto& peer) { return peer.second.waiting.has_value(); }));
}

std::size_t StoreSynchronizer::FetchingCount() const
{
    const std::lock_guard lock(queueMutex_);
    return static_cast<std::size_t>(
        std::count_if(peers_.begin(), peers_.end(), [](const auto& peer) { return peer.second.fetching; }));
}

void StoreSynchronizer::Stop()
{
    // The caller (the main loop) does not wait for a fetch under way: it ends
    // on its thread within its limits, and nothing queued follows it.
    const std::lock_guard lock(queueMutex_);
    for (auto& [address, peer] : peers_) {
        peer.waiting.reset();
    }
}

void StoreSynchronizer::Shutdown()
{
    std::vector<std::thread> workers;
    {
        const std::lock_guard lock(queueMutex_);
        stopping_ = true;
        for (auto& [address, peer] : peers_) {
            peer.waiting.reset();
        }
        workers.swap(workers_);
    }
    queued_.notify_all();
    if (executor_) {
        executor_->Cancel();
    }
    for (auto& worker : workers) {
        worker.join();
    }
}

void StoreSynchronizer::FetchQueued()
{
    const auto service = kesto::OffLoopWorks::Program().Begin(kesto::OffLoopKind::kMeshFetch);
    std::unique_lock lock(queueMutex_);
    while (true) {
        Peers::iterator peer;
        bool fair = false;
        queued_.wait(lock,
                     [this, &peer, &fair] { return stopping_ || (peer = NextPeer(false, &fair)) != peers_.end(); });
        if (stopping_) {
            return;
        }
        const std::string address = peer->first;
        const DiscoveredHost host = *peer->second.waiting;
        PeerState& state = peer->second;
        state.waiting.reset();
        state.fetching = true;
        state.fetchingHash = host.GetHash();
        state.fetchStarted = clock_();
        state.cut = false;
        state.heldHere = false;
        state.takesSlowStore = false;
        const Rank rank = RankOf(state);
        state.fetchingRank = rank;
        state.inFair = fair;
        fairFetching_ = fairFetching_ || fair;
        if (fair) {
            fairTurnOfNothingNew_ = rank != Rank::kNothingNew;
        }
        otherFetches_ += fair ? 0 : 1;
        state.inNewcomers = !fair && rank != Rank::kUseful;
        state.inShare = !fair && rank >= Rank::kNothingNew;
        const bool inShare = state.inShare;
        const bool inNewcomers = state.inNewcomers;
        shareFetches_ += inShare ? 1 : 0;
        newcomerFetches_ += inNewcomers ? 1 : 0;
        if (fetchObserver_) {
            fetchObserver_(address);
        }
        lock.unlock();
        Synchronize(host);
        lock.lock();
        shareFetches_ -= inShare ? 1 : 0;
        newcomerFetches_ -= inNewcomers ? 1 : 0;
        if (const auto done = peers_.find(address); done != peers_.end()) {
            done->second.fetching = false;
            done->second.fetchingHash.clear();
            done->second.inShare = false;
            done->second.inNewcomers = false;
            done->second.inFair = false;
        }
        fairFetching_ = fairFetching_ && !fair;
        otherFetches_ -= fair ? 0 : 1;
        // A place came free, a store is no longer under way, or this peer's
        // next datagram may go now.
        queued_.notify_all();
    }
}

void StoreSynchronizer::Record(const std::string& address, Outcome outcome, std::chrono::steady_clock::duration took,
                                std::size_t bytes)
{
    if (outcome == Outcome::kNothingToFetch || outcome == Outcome::kResting) {
        return;
    }
    const std::lock_guard lock(queueMutex_);
    const TimePoint now = clock_();
    auto peer = peers_.find(address);
    if (peer == peers_.end()) {
        if (!MakeRoom(now, false)) {
            return;
        }
        peer = Admit(address);
    }
    PeerState& state = peer->second;
    state.seen = now;
    // Ended because its store came from another peer: it changes nothing of
    // what is known of the peer or of this instrument's link.
    if (state.heldHere) {
        state.heldHere = false;
        if (outcome == Outcome::kFailed) {
            return;
        }
    }
    // It was asked: from now on it is no newcomer, and its turns count.
    state.fetched = true;
    state.lastFetch = now - took;
    // Cut to leave its store to another member: no fault of the peer, and
    // nothing about this instrument's link.
    if (state.leaving) {
        state.leaving = false;
        if (outcome == Outcome::kFailed) {
            state.leftStore = state.fetchingHash;
            state.leftUntil = now + state.leaveFor;
            return;
        }
    }
    // A refusal of our proof (a challenge gone stale, or an insider that
    // refuses) is not an answer: it changes nothing else of what is known.
    if (outcome == Outcome::kRefused) {
        return;
    }
    // Timed out at the pace of a slow link, its store to be taken here: it
    // ran long, and it is no failure of the peer.
    const bool takesSlowStore = std::exchange(state.takesSlowStore, false);
    // A proven store refused for its size brought nothing, as one that adds
    // nothing.
    const bool merged =
        outcome == Outcome::kMerged || outcome == Outcome::kMergedNew || outcome == Outcome::kRefusedWhole;
    if (merged) {
        MeasureLink(bytes, took);
    }
    // Standing comes from what the last fetch brought: once earned it is not
    // kept by fetches that bring nothing or hold a thread. A fetch runs long
    // by the time it took beyond what its bytes take on this instrument's
    // link.
    state.ranLong = state.cut || takesSlowStore || took - LinkTime(bytes) >= timings_.promptFetch;
    state.prompt = merged && !state.ranLong;
    if (merged || state.ranLong) {
        state.broughtNew = outcome == Outcome::kMergedNew && !state.ranLong;
    }
    if (merged) {
        state.everAnswered = true;
        state.failed.reset();
    } else if (!takesSlowStore) {
        state.failed = now;
        state.restDraw = DrawRest();
    }
}

void StoreSynchronizer::RunSyncCallbacks()
{
    const std::lock_guard lock(callbackMutex_);
    for (auto& callback : callbacks_) {
        if (callback && !callback.blocked()) {
            callback();
        }
    }
}

}  // namespace kesto::mesh
