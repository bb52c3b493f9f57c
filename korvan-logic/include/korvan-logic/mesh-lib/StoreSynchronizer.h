#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <map>
#include <memory>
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
// receiver hands peers over (Enqueue) and goes back to its datagrams; a
// thread of the synchroniser's own fetches them one at a time, so a slow peer
// holds up neither the datagrams of the others nor a second fetch.
class StoreSynchronizer : public sigc::trackable {
public:
    // With auth, a request proves the site secret by answering the peer's
    // challenge, and an answer is merged only when it proves it too.
    StoreSynchronizer(std::shared_ptr<Store> store, std::unique_ptr<IStoreSyncHttpRequestExecutor> executor,
                      int peerPort, std::shared_ptr<MeshAuth> auth = nullptr);

    ~StoreSynchronizer();
    StoreSynchronizer(const StoreSynchronizer&) = delete;
    StoreSynchronizer& operator=(const StoreSynchronizer&) = delete;

    // Registered before the mesh starts; runs after each synchronisation that
    // ended without error (also when there was nothing to fetch), on the
    // fetching thread. A callback finds out cheaply whether the store changed
    // (Store::GetHash keeps its hash).
    void AddSyncCallback(sigc::slot<void()> callback);
    // The receiver's host-discovered callback: notes the peer for the fetching
    // thread (its newest datagram only) and returns at once. Throws nothing.
    void Enqueue(const DiscoveredHost& host);
    // Synchronises with one peer on the calling thread: nothing when its hash
    // is ours or one our store had lately, else a fetch and a merge. Throws
    // nothing.
    void SynchronizeStore(const DiscoveredHost& host);
    // Drops the peers waiting for a fetch and returns at once; the fetch
    // under way ends on its thread. Destruction waits for it.
    void Stop();
    // After a failed fetch the peer is not asked again for this long, so a peer
    // that accepts and never answers costs one time-out per pause rather than
    // one per datagram, and the others' datagrams are handled meanwhile.
    void SetRetryPause(std::chrono::milliseconds pause) { retryPause_ = pause; }

private:
    void MergeStore(const struct StoreElementsDto& elements, std::uint64_t generation);
    void RunSyncCallbacks();
    void FetchQueued();

    std::shared_ptr<Store> store_;
    std::unique_ptr<IStoreSyncHttpRequestExecutor> executor_;
    int peerPort_;
    std::shared_ptr<MeshAuth> auth_;
    std::vector<sigc::slot<void()>> callbacks_;
    ReadWriteLock lock_;
    std::chrono::milliseconds retryPause_{std::chrono::seconds(60)};
    // Receiver thread only: peers whose last fetch failed, with when it failed.
    std::map<std::string, std::chrono::steady_clock::time_point> resting_;
    std::mutex queueMutex_;
    std::condition_variable queued_;
    std::map<std::string, DiscoveredHost> pending_;  // by address, under queueMutex_
    bool stopping_ = false;                          // under queueMutex_; set at destruction
    std::thread worker_;
};

}  // namespace kesto::mesh
