#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sigc++/sigc++.h>

#include "korvan-logic/mesh-lib/DiscoveryMessage.h"
#include "korvan-logic/mesh-lib/MeshAuth.h"
#include "korvan-logic/mesh-lib/ReadWriteLock.h"
#include "korvan-logic/mesh-lib/StoreSyncClient.h"

namespace kesto::mesh {

class Store;

// Pulls the store of a peer whose hash differs from ours and merges it. The
// receiver hands peers over (Enqueue) and goes back to its datagrams; a few
// fetching threads of the synchroniser's own take them, one fetch per peer and
// one per new store (hash) at a time, so a peer behind a slow link holds up one
// of them and nobody else, and a new store is fetched once, not from every
// peer that holds it.
// An address's standing is what its last fetch brought: peers whose last
// fetch brought a store new here promptly go first; then such peers whose
// last fetch failed at once, then addresses never fetched from (a new
// member), then those whose last fetch brought nothing new (refused, failed,
// an empty or known store), those whose last fetch ran long last. One fetch
// is kept for the store that has waited longest of those announced by peers
// whose last fetch did not run long: an address is fetched again only for a store
// not merged here, so one fetched often announces a new store as often, and a
// member's store announced before takes the kept place whatever addresses
// with standing do. The other fetches go by rank; the first rank always has
// one of them, and addresses whose last fetch brought nothing or ran long
// take at most some. A fetch that has run long is cut when another peer
// waits for its place, and its address waits behind the others.
// A store that only its maker announces goes to every member over the
// maker's link at once; behind a slow link they would share it and each take
// a whole store over it. A fetch whose bytes come so much slower than this
// instrument's link takes them that it has run Timings::shareSlowStore
// beyond their time, and no faster than twice the slowest link the site
// serves, is left to one of the members that lack the store (the
// first of them in an order drawn from the store's hash, the same on every
// member), and the others rest from that peer for as long as the store takes
// over the slowest link the site serves and half as long again: they take it
// from whichever peer announces it first, checked as any answer. A fetch
// that the client's time-out ends where its store comes so slowly (no bytes
// for a while over a link many members' fetches share, before a datagram had
// the rule look at it) ends as the rule would have cut it: no failure of the
// peer; the others rest as above, and the member to take the store asks for
// it again at once.
// A peer's answer is read up to the bound of a site's store, and parsed and
// merged one at a time; one that would take our store past its bound of bytes
// is refused whole, and one that would take it past its entries is taken but
// for the newest entries only one of the two stores holds (Store::Merge), so
// that parts of a site that added users apart end with one store.
class StoreSynchronizer : public sigc::trackable {
public:
    // Fetches at once. One of them is kept for the store that has waited
    // longest of those announced by peers whose last fetch did not run long
    // (a fetch there is cut once it has run promptFetch
    // while another such store waits); the others go by rank, of them at most
    // kNewcomerWorkers to peers other than those whose last fetch brought a
    // new store promptly (one is always left for those), and at most
    // kUnprovenWorkers to addresses whose last fetch brought nothing new or
    // ran long.
    static constexpr std::size_t kFetchWorkers = 4;
    static constexpr std::size_t kNewcomerWorkers = 2;
    static constexpr std::size_t kUnprovenWorkers = 2;
    // Addresses remembered at most; beyond it a new one takes the place of one
    // that never answered, and a datagram that announces a store not merged
    // here that of one whose fetches brought nothing new. Addresses neither
    // heard from nor fetched from for a while are forgotten, so the table
    // cannot fill for good.
    static constexpr std::size_t kMaxPeers = 512;

    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
    struct Timings {
        // After a failed fetch an address that never answered is not asked
        // again for this long and up to half as long again (drawn at each
        // failure, so the rests of many addresses that failed together end
        // apart), so a peer that accepts and never answers costs one time-out
        // per pause rather than one per datagram...
        std::chrono::milliseconds retryPause{std::chrono::seconds(60)};
        // ...and a peer that answered before (cut off by a wait on a loaded
        // link, say) only this long.
        std::chrono::milliseconds retrySoon{std::chrono::seconds(2)};
        // An address neither heard from nor fetched from for this long is
        // forgotten.
        std::chrono::milliseconds peerLifetime{std::chrono::minutes(5)};
        // A fetch that has run this long is cut when a peer with another
        // store waits for its place.
        std::chrono::milliseconds longFetch{std::chrono::seconds(30)};
        // A fetch that takes this long is not prompt: its address loses its
        // standing, and a peer announcing the store it fetches no longer waits
        // for it.
        std::chrono::milliseconds promptFetch{std::chrono::seconds(10)};
        // A fetch's times above count from what its bytes take on this
        // instrument's link, shared by kFetchWorkers fetches: the time per
        // byte of the last fetch measured (an answer, or a fetch cut with
        // what it had received), never more than this one, of the slowest
        // link the site serves (100 kbit/s), until one is measured. A store
        // of 1,000 users (738 kB) crosses that link in a minute, a slow
        // member's fetch is neither cut nor doubled for it, and on a fast
        // link a peer that trickles still runs long. The measure follows the
        // link as it is now: a link that slows after it was measured fast
        // has its first cut fetch measure it slow.
        std::chrono::nanoseconds slowestLinkTimePerByte{80000};
        // A fetch that has run this long beyond what its bytes take on this
        // instrument's link is left to one of the members that lack its
        // store (its bytes come over a slow link, or one shared by many
        // fetches)...
        std::chrono::milliseconds shareSlowStore{std::chrono::seconds(10)};
        // ...of the members heard from within this long.
        std::chrono::milliseconds heardLately{std::chrono::seconds(30)};
    };
    // Whoever leaves a store to another member rests from its maker at most
    // this long, and at least Timings::shareSlowStore.
    static constexpr std::chrono::minutes kLongestLeftToAnother{5};
    // Answers shorter than this measure the round trips more than the link;
    // a fetch cut with fewer bytes counts as having received this many.
    static constexpr std::size_t kLinkMeasureBytes = 16 * 1024;

    // With auth, a request proves the site secret by answering the peer's
    // challenge, and an answer is merged only when it proves it too.
    StoreSynchronizer(std::shared_ptr<Store> store, std::unique_ptr<IStoreSyncHttpRequestExecutor> executor,
                      int peerPort, std::shared_ptr<MeshAuth> auth = nullptr);

    ~StoreSynchronizer();
    StoreSynchronizer(const StoreSynchronizer&) = delete;
    StoreSynchronizer& operator=(const StoreSynchronizer&) = delete;

    // Registered before the mesh starts; runs after each synchronisation that
    // ended without error (also when there was nothing to fetch), on a
    // fetching thread, one at a time. A callback finds out cheaply whether
    // the store changed (Store::GetHash keeps its hash).
    void AddSyncCallback(sigc::slot<void()> callback);
    // The receiver's host-discovered callback: notes the peer for the fetching
    // threads (its newest datagram only) and returns at once; a peer whose
    // store is ours, or one our store had or took in, is not noted (and no
    // callback runs for it). Throws nothing.
    void Enqueue(const DiscoveredHost& host);
    // Synchronises with one peer on the calling thread: nothing when its hash
    // is ours or one our store had lately, else a fetch and a merge. Throws
    // nothing.
    void SynchronizeStore(const DiscoveredHost& host);
    // Drops the peers waiting for a fetch and returns at once; fetches under
    // way end on their threads.
    void Stop();
    // Drops the waiting peers, ends the fetches under way and joins the
    // fetching threads: once it returns no callback runs and nothing of the
    // synchroniser is used by another thread. Later peers are ignored. Not
    // from a sync callback.
    void Shutdown();
    void SetTimings(const Timings& timings);
    // Sets Timings::retryPause alone.
    void SetRetryPause(std::chrono::milliseconds pause);
    // The clock of the rests, ages and fetch times (tests give their own).
    void SetClock(SteadyClock clock);
    // This instrument's address towards a peer, as the peer hears it (tests
    // give their own; by default the routing table's source address).
    void SetLocalAddress(std::function<std::string(const std::string& peer)> localAddress);
    // Called with a peer's address as a fetching thread takes it, under the
    // queue's lock, so in the order the fetches begin; it must not call back
    // into the synchroniser (for tests and logs).
    void SetFetchObserver(std::function<void(const std::string& address)> observer);
    // Of members (addresses), the one that takes the store named by hash from
    // its maker: the first in an order drawn from the hash, the same on every
    // instrument, and another for each store.
    static std::string FirstToTake(const std::string& hash, std::vector<std::string> members);

    // Peers waiting for a fetch, and fetches under way (for tests and logs).
    std::size_t WaitingCount() const;
    std::size_t FetchingCount() const;
    // The time per byte a fetch's bytes are taken to need on this
    // instrument's link, one fetch alone (for tests and logs).
    std::chrono::nanoseconds LinkTimePerByte() const;

private:
    // What one synchronisation came to.
    enum class Outcome { kNothingToFetch, kMerged, kMergedNew, kRefusedWhole, kResting, kRefused, kFailed };
    // Who goes first for a free thread, best first.
    enum class Rank { kUseful, kMember, kNeverFetched, kNothingNew, kRanLong };
    using TimePoint = std::chrono::steady_clock::time_point;
    struct PeerState {
        std::string address;
        std::optional<DiscoveredHost> waiting;  // its newest datagram not yet taken
        std::uint64_t arrival = 0;              // when waiting came, in datagrams
        TimePoint seen{};                       // last heard from or fetched from
        bool fetching = false;
        // Of the fetch under way: the store it fetches, when it began, whether
        // it counts against the share of the others, whether it was cut.
        std::string fetchingHash;
        TimePoint fetchStarted{};
        TimePoint lastFetch{};  // when its last fetch began (one that asked it)
        bool inShare = false;     // counts against kUnprovenWorkers
        bool inNewcomers = false;  // counts against kNewcomerWorkers
        bool inFair = false;       // holds the place of the store waiting longest
        // When the store it announces was first announced, in datagrams.
        std::uint64_t hashSince = 0;
        Rank fetchingRank = Rank::kUseful;  // its rank when the fetch began
        bool cut = false;
        // Its fetch under way is ended because the store it fetches came
        // here from another peer: no fault of the peer, and nothing about
        // this instrument's link. Until its thread has seen the cut it is
        // cut for nothing else (as running long, or left to another member).
        bool heldHere = false;
        bool fetched = false;       // it was asked for its store at least once
        bool everAnswered = false;  // some fetch of it brought a proven store
        // Its last answer brought a store new here, promptly: the answer
        // changed our store, or was the very store its datagram announced
        // (one we took in meanwhile from another peer). An answer that is
        // neither (an empty store under another store's hash), and a fetch
        // that ran long, take it away; a fetch that failed at once (a
        // restart) leaves it.
        bool broughtNew = false;
        bool prompt = false;        // its last fetch was merged, and did not run long
        bool ranLong = false;       // its last fetch ran long or was cut for it
        std::optional<TimePoint> failed;  // its last fetch failed then
        std::uint16_t restDraw = 0;       // the rest after it: retryPause times 1 + restDraw / 2000
        std::string announced;            // the store its last datagram announced
        // Its fetch under way is cut to leave its store to another member,
        // and it then rests this long; it is not asked again before then, and
        // the store it announced is left to another member once only.
        bool leaving = false;
        std::chrono::steady_clock::duration leaveFor{};
        std::optional<TimePoint> leftUntil;
        std::string leftStore;
        // Its fetch under way timed out at the pace of a slow link, and this
        // instrument is the member to take its store: no failure of the
        // peer, which is asked again at its next datagram.
        bool takesSlowStore = false;
    };
    // Of a fetch whose store comes slowly (LeaveSlowStores): the member
    // drawn to take the store, empty when it is this instrument, how many
    // members lack it, and the bytes of it that had come.
    struct SlowStore {
        std::string taker;
        std::size_t members = 0;
        std::size_t received = 0;
    };
    using Peers = std::map<std::string, PeerState>;

    Outcome Synchronize(const DiscoveredHost& host);
    // True when the merge changed our store; throws when the peer's store
    // would take ours past its bound of bytes. One that would take it past
    // its entries is taken but for its newest entries, and says so.
    bool MergeStore(const struct StoreElementsDto& elements, std::uint64_t generation, const std::string& address);
    static Rank RankOf(const PeerState& state);
    // Whether a fetch for a peer of this rank may start with the threads as
    // they are taken. Under queueMutex_.
    bool HasPlace(Rank rank) const;
    // The waiting peer whose store has waited longest, of those that may
    // take the place kept for it (peers_.end(): none). Under queueMutex_.
    Peers::iterator LongestWaitingStore(TimePoint now, const std::vector<const PeerState*>& underWay);
    // The fetches under way (a few), read once per choice rather than once
    // per waiting peer. Under queueMutex_.
    std::vector<const PeerState*> FetchesUnderWay() const;
    // Whether a waiting peer of rank announcing hash waits for one of the
    // fetches under way of the same store.
    bool HeldBack(const std::string& hash, Rank rank, TimePoint now,
                  const std::vector<const PeerState*>& underWay) const;
    // Whether hash, announced by address, names a store neither ours, nor
    // had, nor merged lately. Under queueMutex_.
    bool IsUnmerged(const std::string& hash, const std::string& address) const;
    void RunSyncCallbacks();
    void FetchQueued();
    // The waiting peer to fetch next (peers_.end(): none may go now); with
    // anyPlace, the one that would go if there were a place for it. Under
    // queueMutex_.
    // With fair, the place kept for the store waiting longest is offered
    // first, and fair tells whether the peer takes it.
    Peers::iterator NextPeer(bool anyPlace = false, bool* fair = nullptr);
    // Cuts the fetch that has run longest past longFetch when the next
    // waiting peer finds no place. Under queueMutex_.
    void CutLongFetch(TimePoint now);
    // Cuts a fetch that has run Timings::shareSlowStore beyond what its
    // bytes take on our link, unless this instrument is the member to take
    // its store. Under queueMutex_.
    void LeaveSlowStores(TimePoint now);
    // Whether the fetch under way of state, having received so many bytes
    // (by default what the client has received so far), comes as slowly as
    // LeaveSlowStores leaves one, and who takes its store then. Under
    // queueMutex_.
    std::optional<SlowStore> SlowStoreOf(const PeerState& state, TimePoint now,
                                         std::optional<std::size_t> received = std::nullopt) const;
    // A fetch that timed out with received bytes of its answer is ended as
    // LeaveSlowStores would have cut it, when its store comes slowly: left
    // to the member that takes it, or taken here and asked for again soon.
    // True when so (no failure of the peer). Under queueMutex_.
    bool EndSlowFetch(PeerState& state, std::size_t received, TimePoint now);
    // How long a member that leaves a slow store to another rests from its
    // maker. Under queueMutex_.
    std::chrono::steady_clock::duration LeftRest() const;
    // Ends the fetches under way, of peers other than merger, whose stores
    // this instrument now holds (ours, one it had, or one merged lately).
    // Under queueMutex_.
    void EndFetchesOfHeldStores(const std::string& merger);
    bool IsResting(const PeerState& peer, TimePoint now) const;
    // Draws restDraw for a failure now. Under queueMutex_.
    std::uint16_t DrawRest();
    void Record(const std::string& address, Outcome outcome, std::chrono::steady_clock::duration took,
                std::size_t bytes);
    // What bytes take on this instrument's link, shared by the fetches.
    // Under queueMutex_.
    std::chrono::steady_clock::duration LinkTime(std::size_t bytes) const;
    // How long a fetch under way has run beyond what the bytes it received
    // take on the link. Under queueMutex_.
    std::chrono::steady_clock::duration Ran(const PeerState& state, TimePoint now) const;
    // Takes an answer's bytes and time into the link's measure; with cut,
    // those a fetch had received when it was cut (fewer than
    // kLinkMeasureBytes count as so many). Under queueMutex_.
    void MeasureLink(std::size_t bytes, std::chrono::steady_clock::duration took, bool cut = false);
    // Makes room for one more address; false when no address may go. With
    // forNewStore (its datagram announces a store not merged here) an address
    // whose fetches brought nothing new may go too. Under queueMutex_.
    bool MakeRoom(TimePoint now, bool forNewStore);
    // Gives up an address for a full table, keeping what its fetches showed
    // (in forgotten_) when it was asked before. Under queueMutex_.
    void Forget(Peers::iterator peer);
    // Takes an address into the table, as it was when given up if it was
    // forgotten lately. Under queueMutex_.
    Peers::iterator Admit(const std::string& address);
    // Whether hash, announced by address, is a store merged into ours since
    // the last clear. Under queueMutex_.
    bool WasMerged(const std::string& hash, const std::string& address) const;

    std::shared_ptr<Store> store_;
    std::unique_ptr<IStoreSyncHttpRequestExecutor> executor_;
    int peerPort_;
    std::shared_ptr<MeshAuth> auth_;
    std::vector<sigc::slot<void()>> callbacks_;
    std::mutex callbackMutex_;
    ReadWriteLock lock_;
    mutable std::mutex queueMutex_;
    std::condition_variable queued_;
    Timings timings_;                                                  // under queueMutex_
    SteadyClock clock_ = &std::chrono::steady_clock::now;              // set before use
    std::function<std::string(const std::string&)> localAddress_;    // under queueMutex_
    std::function<void(const std::string&)> fetchObserver_;          // under queueMutex_
    Peers peers_;                                                      // under queueMutex_
    std::uint64_t arrivals_ = 0;                                       // under queueMutex_
    std::size_t shareFetches_ = 0;                                     // under queueMutex_
    std::size_t newcomerFetches_ = 0;                                  // under queueMutex_
    bool fairFetching_ = false;                                        // under queueMutex_
    // Whether the kept place goes next to an address whose last fetch brought
    // nothing new (when one waits), the turns alternating with the others.
    bool fairTurnOfNothingNew_ = false;                                // under queueMutex_
    std::size_t otherFetches_ = 0;  // fetches not in the kept place; under queueMutex_
    // One answer is parsed and merged at a time: a parsed answer takes
    // several times its bytes.
    std::mutex answerMutex_;
    // Peers' stores merged lately, with the store's generation then: a peer
    // holding one has nothing more for us. An answer that was not the store
    // its address announced (refused, or another store) settles that hash
    // for that address alone: anyone holding the secret can announce a
    // member's hash, and the member's store must still be fetched.
    struct Merged {
        std::string hash;
        std::uint64_t generation = 0;
        std::string onlyFrom;  // empty: the answer was that store
    };
    std::deque<Merged> merged_;  // under queueMutex_
    std::optional<std::chrono::nanoseconds> linkTime_;  // time per byte of the last fetch measured; under queueMutex_
    // Addresses asked before and given up for a full table: more addresses
    // that fail than the table holds push each other out, and each would come
    // back as never asked, its rest after a failure forgotten, and be fetched
    // again at its next datagram. As many are kept as the table holds, the
    // oldest given up going first (forgottenOrder_ may name an address again
    // taken in: its order then differs).
    struct Forgotten {
        std::uint64_t order = 0;
        bool everAnswered = false;
        bool ranLong = false;
        TimePoint lastFetch{};
        std::optional<TimePoint> failed;
        std::uint16_t restDraw = 0;
    };
    std::map<std::string, Forgotten> forgotten_;                       // under queueMutex_
    std::deque<std::pair<std::string, std::uint64_t>> forgottenOrder_;  // under queueMutex_
    std::uint64_t forgets_ = 0;                                        // under queueMutex_
    std::minstd_rand restDraws_{std::random_device{}()};              // under queueMutex_
    bool stopping_ = false;                                            // under queueMutex_; set by Shutdown
    std::vector<std::thread> workers_;                                 // started under queueMutex_
};

}  // namespace kesto::mesh
