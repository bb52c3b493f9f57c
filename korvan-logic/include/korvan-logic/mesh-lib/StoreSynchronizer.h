#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <map>
#include <memory>
#include <optional>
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
// fetching threads of the synchroniser's own take them, one fetch per peer at
// a time, so a peer behind a slow link holds up one of them and nobody else.
// Peers known to answer go first, and addresses not known to answer (a new
// peer, or made-up senders) take at most some of the threads at once: no
// number of silent addresses delays a change between answering peers.
class StoreSynchronizer : public sigc::trackable {
public:
    // Fetches at once, and how many of them may go to addresses not known to
    // answer.
    static constexpr std::size_t kFetchWorkers = 4;
    static constexpr std::size_t kUnprovenWorkers = 2;
    // Addresses remembered at most (waiting, answering or resting); beyond it
    // a new one takes the place of one not known to answer.
    static constexpr std::size_t kMaxPeers = 512;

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
    // threads (its newest datagram only) and returns at once. Throws nothing.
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
    // After a failed fetch the peer is not asked again for this long, so a peer
    // that accepts and never answers costs one time-out per pause rather than
    // one per datagram, and the others' datagrams are handled meanwhile.
    void SetRetryPause(std::chrono::milliseconds pause);

    // Peers waiting for a fetch, and fetches under way (for tests and logs).
    std::size_t WaitingCount() const;
    std::size_t FetchingCount() const;

private:
    // What one synchronisation came to.
    enum class Outcome { kNothingToFetch, kMerged, kResting, kRefused, kFailed };
    struct PeerState {
        std::optional<DiscoveredHost> waiting;  // its newest datagram not yet taken
        std::uint64_t arrival = 0;              // when waiting came, in datagrams
        bool fetching = false;
        bool answers = false;  // its last fetch reached it
        std::optional<std::chrono::steady_clock::time_point> failed;  // its last fetch failed then
    };
    using Peers = std::map<std::string, PeerState>;

    Outcome Synchronize(const DiscoveredHost& host);
    void MergeStore(const struct StoreElementsDto& elements, std::uint64_t generation);
    void RunSyncCallbacks();
    void FetchQueued();
    // The waiting peer to fetch next (peers_.end(): none may go now). Under
    // queueMutex_.
    Peers::iterator NextPeer();
    bool IsResting(const PeerState& peer, std::chrono::steady_clock::time_point now) const;
    void Record(const std::string& address, Outcome outcome);
    // Makes room for one more address; false when every one known answers
    // or is being fetched. Under queueMutex_.
    bool MakeRoom();

    std::shared_ptr<Store> store_;
    std::unique_ptr<IStoreSyncHttpRequestExecutor> executor_;
    int peerPort_;
    std::shared_ptr<MeshAuth> auth_;
    std::vector<sigc::slot<void()>> callbacks_;
    std::mutex callbackMutex_;
    ReadWriteLock lock_;
    mutable std::mutex queueMutex_;
    std::condition_variable queued_;
    std::chrono::milliseconds retryPause_{std::chrono::seconds(60)};  // under queueMutex_
    Peers peers_;                                                      // under queueMutex_
    std::uint64_t arrivals_ = 0;                                       // under queueMutex_
    std::size_t unprovenFetches_ = 0;                                  // under queueMutex_
    bool stopping_ = false;                                            // under queueMutex_; set by Shutdown
    std::vector<std::thread> workers_;                                 // started under queueMutex_
};

}  // namespace kesto::mesh
