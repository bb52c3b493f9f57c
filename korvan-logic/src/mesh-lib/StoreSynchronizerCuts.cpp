// The rules that end a fetch before its answer has come: one that has run
// long while another store waits, one of a slow maker's store that another
// member takes, and one of a store that came here from another peer.
#include "korvan-logic/mesh-lib/StoreSynchronizer.h"

#include <algorithm>
#include <chrono>
#include <optional>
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

std::optional<StoreSynchronizer::SlowStore> StoreSynchronizer::SlowStoreOf(const PeerState& state, TimePoint now,
                                                                          std::optional<std::size_t> received) const
{
    // Addresses whose fetches brought nothing new hold their own share,
    // and give way as that share's rules say.
    if (!state.fetching || state.cut || state.leaving || state.heldHere || state.inShare ||
        state.fetchingHash.empty() || state.leftStore == state.fetchingHash) {
        return std::nullopt;
    }
    const std::size_t bytes = received ? *received : executor_->Received(state.address);
    if (now - state.fetchStarted - LinkTime(bytes) < timings_.shareSlowStore) {
        return std::nullopt;
    }
    // Its bytes come far slower than this instrument's link takes them,
    // and no faster than a link about the slowest the site serves: the
    // peer's link is slow, or shared by the fetches of many members. (A
    // large store that comes slowly for want of processor time on either
    // side still comes far faster than that, and is fetched as before.)
    if (now - state.fetchStarted < timings_.slowestLinkTimePerByte * static_cast<std::int64_t>(bytes) / 2) {
        return std::nullopt;
    }
    // Of the members that lack the store (heard from lately, announcing
    // another), one takes it over that link; the others take it from
    // whichever peer then announces it. Members that announce it
    // already are left out: they fetch nothing.
    const std::string& hash = state.fetchingHash;
    std::vector<std::string> members;
    for (const auto& [other, otherState] : peers_) {
        if (other != state.address && !otherState.announced.empty() && otherState.announced != hash &&
            now - otherState.seen < timings_.heardLately) {
            members.push_back(other);
        }
    }
    if (members.empty()) {
        return SlowStore{{}, 0, bytes};
    }
    const std::string local = localAddress_ ? localAddress_(state.address) : SourceAddressFor(state.address);
    if (local.empty()) {
        return SlowStore{{}, 0, bytes};
    }
    members.push_back(local);
    const std::string first = FirstToTake(hash, members);
    return SlowStore{first == local ? std::string() : first, members.size(), bytes};
}

namespace {

std::int64_t WholeSecondsOf(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

}  // namespace

std::chrono::steady_clock::duration StoreSynchronizer::LeftRest() const
{
    // As long as a store of ours takes to cross the slowest link the site
    // serves, and half as long again: the one that takes it has it by then,
    // over any such link, whatever share of it each fetch had. Each member's
    // share tells nothing of that: one may have had most.
    const auto alone = timings_.slowestLinkTimePerByte * static_cast<std::int64_t>(store_->AnswerBytes());
    return std::clamp(std::chrono::duration_cast<std::chrono::steady_clock::duration>(alone * 3 / 2) +
                          timings_.shareSlowStore,
                      std::chrono::steady_clock::duration(timings_.shareSlowStore),
                      std::chrono::steady_clock::duration(kLongestLeftToAnother));
}

void StoreSynchronizer::LeaveSlowStores(TimePoint now)
{
    for (auto& [address, state] : peers_) {
        const auto slow = SlowStoreOf(state, now);
        if (!slow || slow->taker.empty()) {
            continue;
        }
        if (!executor_->Cut(address)) {
            continue;
        }
        state.leaving = true;
        state.leaveFor = LeftRest();
        LOG(INFO) << "The store of " << address << " comes slowly (" << slow->received << " bytes in "
                  << WholeSecondsOf(now - state.fetchStarted) << " s) and " << slow->taker << " of the "
                  << slow->members << " members that lack it takes it: fetch cut, " << address << " rests "
                  << WholeSecondsOf(state.leaveFor) << " s while the store is taken from whichever peer has it";
    }
}

bool StoreSynchronizer::EndSlowFetch(PeerState& state, std::size_t received, TimePoint now)
{
    // A fetch over a link shared by many members' fetches may get no bytes
    // for the client's time-out before a datagram lets LeaveSlowStores see
    // it: it ends as that rule would have ended it, not as a failure of the
    // peer (a rest of a minute and more, then the whole store over the slow
    // link again).
    const auto slow = SlowStoreOf(state, now, received);
    if (!slow) {
        return false;
    }
    if (slow->taker.empty()) {
        // This instrument is the one to carry the store: it asks again at
        // once. Its standing is that of a fetch that ran long, whose fetches
        // hold their own share and are not left: a peer that trickles and
        // then stalls has this once, until an answer of it comes promptly.
        state.takesSlowStore = true;
        LOG(INFO) << "The store of " << state.address << " comes slowly (" << received << " bytes in "
                  << WholeSecondsOf(now - state.fetchStarted)
                  << " s) and its fetch timed out: this instrument takes it, " << state.address
                  << " is asked again at once";
        return true;
    }
    state.leaving = true;
    state.leaveFor = LeftRest();
    LOG(INFO) << "The store of " << state.address << " comes slowly (" << received << " bytes in "
              << WholeSecondsOf(now - state.fetchStarted) << " s) and its fetch timed out; " << slow->taker
              << " of the " << slow->members << " members that lack it takes it: " << state.address << " rests "
              << WholeSecondsOf(state.leaveFor) << " s while the store is taken from whichever peer has it";
    return true;
}

}  // namespace kesto::mesh
