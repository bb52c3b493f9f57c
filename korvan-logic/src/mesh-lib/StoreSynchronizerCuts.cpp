// The rules that end a fetch before its answer has come: one that has run
// long while another store waits, one of a slow maker's store that another
// member takes, and one of a store that came here from another peer.
#include "korvan-logic/mesh-lib/StoreSynchronizer.h"

#include <chrono>
#include <string>
#include <vector>

#include "kesto-utils/Log.h"
#include "korvan-logic/mesh-lib/NetworkInterfaces.h"
#include "korvan-logic/mesh-lib/Store.h"

namespace kesto::mesh {

void StoreSynchronizer::CutLongFetch(TimePoint now)
{
    // The place kept for the store waiting longest: its fetch is cut once it
    // has run promptFetch while another such store waits.
    if (fairFetching_) {
        if (const auto waiting = LongestWaitingStore(now, FetchesUnderWay()); waiting != peers_.end()) {
            for (auto& [address, state] : peers_) {
                if (state.fetching && state.inFair && !state.cut && !state.leaving && !state.heldHere &&
                    Ran(state, now) >= timings_.promptFetch) {
                    LOG(WARNING) << "The fetch from " << address << " has run for "
                                 << std::chrono::duration_cast<std::chrono::seconds>(now - state.fetchStarted).count()
                                 << " s while " << waiting->first << " waits: cut, it waits behind the others";
                    const std::size_t received = executor_->Received(address);
                    state.cut = executor_->Cut(address);
                    if (state.cut) {
                        MeasureLink(received, now - state.fetchStarted, true);
                    }
                }
            }
        }
    }
    const auto next = NextPeer(true);
    if (next == peers_.end()) {
        return;
    }
    const Rank rank = RankOf(next->second);
    const bool noThread = otherFetches_ + 1 >= kFetchWorkers;
    const bool noNewcomer = rank != Rank::kUseful && newcomerFetches_ >= kNewcomerWorkers;
    const bool noShare = rank >= Rank::kNothingNew && shareFetches_ >= kUnprovenWorkers;
    if (!noThread && !noNewcomer && !noShare) {
        return;
    }
    // The place it lacks: any thread, or one of the others' shares.
    auto longest = peers_.end();
    for (auto peer = peers_.begin(); peer != peers_.end(); ++peer) {
        const PeerState& state = peer->second;
        if (state.fetching && !state.inFair && !state.cut && !state.leaving && !state.heldHere &&
            (!noNewcomer || state.inNewcomers) &&
            (!noShare || state.inShare) &&
            (longest == peers_.end() || state.fetchStarted < longest->second.fetchStarted)) {
            longest = peer;
        }
    }
    if (longest == peers_.end() || Ran(longest->second, now) < timings_.longFetch) {
        return;
    }
    LOG(WARNING) << "The fetch from " << longest->first << " has run for "
                 << std::chrono::duration_cast<std::chrono::seconds>(now - longest->second.fetchStarted).count()
                 << " s while " << next->first << " waits: cut, it waits behind the others";
    const std::size_t received = executor_->Received(longest->first);
    longest->second.cut = executor_->Cut(longest->first);
    if (longest->second.cut) {
        MeasureLink(received, now - longest->second.fetchStarted, true);
    }
}

void StoreSynchronizer::EndFetchesOfHeldStores(const std::string& merger)
{
    // A store fetched from two peers at once (a second fetch of it may start
    // once the first has run long, and SynchronizeStore fetches beside the
    // queue) is whole here once one answer is merged; the other fetch would
    // go on to the end of its answer, over the link of a slow maker too.
    const std::string ours = store_->GetHash();
    for (auto& [address, state] : peers_) {
        if (address == merger || !state.fetching || state.cut || state.leaving || state.heldHere ||
            state.fetchingHash.empty()) {
            continue;
        }
        const std::string& hash = state.fetchingHash;
        if (hash != ours && !WasMerged(hash, address) && !store_->HadHash(hash)) {
            continue;
        }
        state.heldHere = executor_->Cut(address);
    }
}

void StoreSynchronizer::LeaveSlowStores(TimePoint now)
{
    for (auto& [address, state] : peers_) {
        // Addresses whose fetches brought nothing new hold their own share,
        // and give way as that share's rules say.
        if (!state.fetching || state.cut || state.leaving || state.heldHere || state.inShare ||
            state.fetchingHash.empty() || state.leftStore == state.fetchingHash ||
            Ran(state, now) < timings_.shareSlowStore) {
            continue;
        }
        // Its bytes come far slower than this instrument's link takes them,
        // and no faster than a link about the slowest the site serves: the
        // peer's link is slow, or shared by the fetches of many members. (A
        // large store that comes slowly for want of processor time on either
        // side still comes far faster than that, and is fetched as before.)
        const std::size_t received = executor_->Received(address);
        if (now - state.fetchStarted < timings_.slowestLinkTimePerByte * static_cast<std::int64_t>(received) / 2) {
            continue;
        }
        // Of the members that lack the store (heard from lately, announcing
        // another), one takes it over that link; the others take it from
        // whichever peer then announces it. Members that announce it
        // already are left out: they fetch nothing.
        const std::string& hash = state.fetchingHash;
        std::vector<std::string> members;
        for (const auto& [other, otherState] : peers_) {
            if (other != address && !otherState.announced.empty() && otherState.announced != hash &&
                now - otherState.seen < timings_.heardLately) {
                members.push_back(other);
            }
        }
        if (members.empty()) {
            continue;
        }
        const std::string local = localAddress_ ? localAddress_(address) : SourceAddressFor(address);
        if (local.empty()) {
            continue;
        }
        members.push_back(local);
        const std::string first = FirstToTake(hash, members);
        if (first == local) {
            continue;
        }
        // As long as a store of ours takes to cross the slowest link the
        // site serves, and half as long again: the one that takes it has it
        // by then, over any such link, whatever share of it each fetch had.
        // Each member's share tells nothing of that: one may have had most.
        const auto alone = timings_.slowestLinkTimePerByte * static_cast<std::int64_t>(store_->AnswerBytes());
        const auto rest = std::clamp(std::chrono::duration_cast<std::chrono::steady_clock::duration>(alone * 3 / 2) +
                                         timings_.shareSlowStore,
                                     std::chrono::steady_clock::duration(timings_.shareSlowStore),
                                     std::chrono::steady_clock::duration(kLongestLeftToAnother));
        if (!executor_->Cut(address)) {
            continue;
        }
        state.leaving = true;
        state.leaveFor = rest;
        LOG(INFO) << "The store of " << address << " comes slowly (" << received << " bytes in "
                  << std::chrono::duration_cast<std::chrono::seconds>(now - state.fetchStarted).count()
                  << " s) and " << first << " of the " << members.size()
                  << " members that lack it takes it: fetch cut, " << address << " rests "
                  << std::chrono::duration_cast<std::chrono::seconds>(rest).count()
                  << " s while the store is taken from whichever peer has it";
    }
}

}  // namespace kesto::mesh
