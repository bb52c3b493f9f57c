#pragma once

#include <chrono>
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

// Pulls the store of a peer whose hash differs from ours and merges it; runs
// on the discovery receiver thread, one peer at a time.
class StoreSynchronizer : public sigc::trackable {
public:
    // With auth, a request proves the site secret by answering the peer's
    // challenge, and an answer is merged only when it proves it too.
    StoreSynchronizer(std::shared_ptr<Store> store, std::unique_ptr<IStoreSyncHttpRequestExecutor> executor,
                      int peerPort, std::shared_ptr<MeshAuth> auth = nullptr);

    // Registered before the mesh starts; runs after each synchronisation that
    // ended without error, on the receiver thread.
    void AddSyncCallback(sigc::slot<void()> callback);
    // The receiver's host-discovered callback. Throws nothing.
    void SynchronizeStore(const DiscoveredHost& host);
    // After a failed fetch the peer is not asked again for this long, so a peer
    // that accepts and never answers costs one time-out per pause rather than
    // one per datagram, and the others' datagrams are handled meanwhile.
    void SetRetryPause(std::chrono::milliseconds pause) { retryPause_ = pause; }

private:
    void MergeStore(const struct StoreElementsDto& elements);
    void RunSyncCallbacks();

    std::shared_ptr<Store> store_;
    std::unique_ptr<IStoreSyncHttpRequestExecutor> executor_;
    int peerPort_;
    std::shared_ptr<MeshAuth> auth_;
    std::vector<sigc::slot<void()>> callbacks_;
    ReadWriteLock lock_;
    std::chrono::milliseconds retryPause_{std::chrono::seconds(60)};
    // Receiver thread only: peers whose last fetch failed, with when it failed.
    std::map<std::string, std::chrono::steady_clock::time_point> resting_;
};

}  // namespace kesto::mesh
