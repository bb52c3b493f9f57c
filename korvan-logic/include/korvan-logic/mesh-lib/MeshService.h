#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sigc++/sigc++.h>

#include "kesto-utils/Types.h"

namespace korvan::web {
class WebServer;
}

namespace kesto::mesh {

class DiscoveryReceiver;
class DiscoverySender;
class MeshAuth;
class Store;
class StoreSynchronizer;

struct MeshServiceSettings {
    std::uint16_t restPort = 0;  // peers' store requests go to this port
    std::uint16_t discoveryPort = 0;  // announcements go to this port
    std::chrono::seconds discoverySendInterval{0};
    std::chrono::seconds discoveryReceiveTimeout{0};
    // Where this instrument listens for announcements (0: any free port); the
    // discovery port when unset.
    std::optional<std::uint16_t> discoveryListenPort;
};

// One element of the mesh's shared key/value store.
struct MeshEntry {
    MeshEntry(std::string key, std::string value, kesto::DateTime modificationTime) :
        key(std::move(key)), value(std::move(value)), modificationTime(modificationTime)
    {
    }
    std::string key;
    std::string value;
    kesto::DateTime modificationTime = 0;
};

// The instrument mesh as the composition root and the user manager see it.
class IMeshService {
public:
    virtual ~IMeshService() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual std::string GetSiteId() = 0;
    virtual void SetSiteId(const std::string& siteId) = 0;
    // The site's shared secret (raw bytes; empty: none). A mesh that does not
    // check peers has no use for it.
    virtual void SetSiteSecret(const std::string& secret) { (void)secret; }
    // Appends a callback that the mesh calls on its own thread after each
    // finished synchronisation with a peer.
    virtual void AddSyncCallback(sigc::slot<void()> callback) = 0;
    // Writes key and value with the entry's own modification time, creating the
    // element or overwriting it unconditionally; a change that would take the
    // store past the bound of a site's store is not written (logged): false.
    virtual bool SetEntry(std::shared_ptr<MeshEntry> entry) = 0;
    // Whether SetEntry would write the entry now (the store is left as it is).
    virtual bool CanTake(const MeshEntry& entry)
    {
        (void)entry;
        return true;
    }
    // Every element of the store, in key order.
    virtual std::vector<std::shared_ptr<MeshEntry>> GetEntries() = 0;
    // Forgets everything of the site: its site id and secret (none is held
    // until the next site's are set), the store's entries and hashes, the
    // peers heard and the stores waiting to be merged.
    virtual void ClearStore() = 0;
    // The store's hash (empty: the mesh cannot tell), so a caller can see
    // cheaply whether anything changed since it last looked.
    virtual std::string GetStoreHash() { return {}; }
    // How far the clocks of the site run ahead of this instrument's, in whole
    // seconds: the median of this clock (0) and of each member heard lately,
    // measured from its datagrams (its clock at sending against ours at
    // receipt); nothing when no member was heard. Any thread.
    virtual std::optional<std::int64_t> GetSiteClockAhead() { return std::nullopt; }
    // Keys starting with prefix merge two differing values with merge instead
    // of keeping the later one whole. Set before Start.
    virtual void SetValueMerge(const std::string& prefix,
                               std::function<std::optional<std::string>(const std::string&, const std::string&,
                                                                        const std::string&)>
                                   merge)
    {
        (void)prefix;
        (void)merge;
    }
    // At the program's orderly end: offers the store's changes that no member
    // holds yet and waits, as a work of the exit, at most bound for one to
    // take them (MeshService::OfferUntakenChanges).
    virtual void OfferUntakenChanges(std::chrono::milliseconds bound) { (void)bound; }
    // Keys starting with prefix keep at least room in the store's bound
    // (Store::SetEntryRoom). Set before Start.
    virtual void SetEntryRoom(const std::string& prefix,
                              std::function<std::size_t(const std::string&, const std::string&)> room)
    {
        (void)prefix;
        (void)room;
    }
    // Keys starting with prefix are ordered by when they were made, read
    // from their values, when a merge cannot take them all
    // (Store::SetEntryOrder). Set before Start.
    virtual void SetEntryOrder(const std::string& prefix,
                               std::function<std::int64_t(const std::string&, const std::string&)> order)
    {
        (void)prefix;
        (void)order;
    }
};

// The one object through which the instrument uses the mesh: owns the store,
// the synchroniser and the discovery threads, opens and closes the firewall
// chain "MESH" as it starts and stops, and hands the store and the receiver
// to the web server for the mesh store routes.
//
// Peers prove the site secret (MeshAuth). Until the instrument holds one the
// mesh does not start: a host that knows only the public site id must not be
// merged, nor given the store.
class MeshService : public IMeshService {
public:
    MeshService(const MeshServiceSettings& settings, std::shared_ptr<korvan::web::WebServer> webServer);
    ~MeshService() override;
    MeshService(const MeshService&) = delete;
    MeshService& operator=(const MeshService&) = delete;

    void Start() override;
    void Stop() override;
    std::string GetSiteId() override;
    void SetSiteId(const std::string& siteId) override;
    void AddSyncCallback(sigc::slot<void()> callback) override;
    bool SetEntry(std::shared_ptr<MeshEntry> entry) override;
    bool CanTake(const MeshEntry& entry) override;
    std::vector<std::shared_ptr<MeshEntry>> GetEntries() override;
    void ClearStore() override;
    std::string GetStoreHash() override;
    std::optional<std::int64_t> GetSiteClockAhead() override;
    void SetValueMerge(const std::string& prefix,
                       std::function<std::optional<std::string>(const std::string&, const std::string&,
                                                                const std::string&)>
                           merge) override;
    void SetEntryRoom(const std::string& prefix,
                      std::function<std::size_t(const std::string&, const std::string&)> room) override;
    void SetEntryOrder(const std::string& prefix,
                       std::function<std::int64_t(const std::string&, const std::string&)> order) override;

    // The site secret (32 bytes; anything else clears it).
    void SetSiteSecret(const std::string& secret) override;

    // Stops and joins every thread of the mesh (sender, receiver, fetches;
    // a fetch under way is cut short), so that nothing they use may go
    // after it. The mesh does not start again. Main loop; idempotent.
    void Shutdown();

    // Discovery tells peers to fetch our store, so with a REST server it
    // starts only once the server has been started (the composition root
    // says so here): a Start before that waits for this call. Peers whose
    // fetch fails pause it for a minute.
    void OnRestServerStarted();

    // The program's orderly end: a store that no member of the site is known
    // to hold (no member's latest datagram announces its hash) is announced
    // at once, and on a thread of its own, one of the exit's works, the mesh
    // waits until a member announces the store this one has then (it fetched
    // it) or bound has passed, announcing it again each second. Returns at
    // once; nothing when the mesh does not run, no member was heard, or one
    // holds the store already. Main loop.
    void OfferUntakenChanges(std::chrono::milliseconds bound) override;
    // How long the exit waits for a member to take the last changes: inside
    // the exit's own wait for its works, with room to spare.
    static constexpr std::chrono::milliseconds kOfferWait{4000};

    const MeshServiceSettings& GetSettings() const { return settings_; }
    bool IsRunning() const;
    std::shared_ptr<Store> GetStore() const { return store_; }
    std::shared_ptr<DiscoveryReceiver> GetReceiver() const { return receiver_; }
    std::shared_ptr<MeshAuth> GetAuth() const { return auth_; }

private:
    // The address of a member of the site whose latest datagram announces
    // hash, if one does.
    std::optional<std::string> MemberHolding(const std::string& hash) const;
    void EndOffer();

    MeshServiceSettings settings_;
    // Whether a REST server serves our store. Its threads are stopped
    // before ours at the end; the server itself stays until the service
    // goes, as the parts its routes reach are released in that order.
    bool hasRestServer_ = false;
    std::shared_ptr<korvan::web::WebServer> webServer_;
    std::shared_ptr<MeshAuth> auth_;
    std::shared_ptr<Store> store_;
    std::shared_ptr<StoreSynchronizer> synchronizer_;
    std::shared_ptr<DiscoverySender> sender_;
    std::shared_ptr<DiscoveryReceiver> receiver_;
    // Main loop only.
    bool serverStarted_ = false;
    bool startWaiting_ = false;
    bool shutDown_ = false;
    // The exit's offer (OfferUntakenChanges), ended by Shutdown.
    std::thread offerThread_;
    std::mutex offerMutex_;
    std::condition_variable offerWake_;
    bool offerEnd_ = false;  // under offerMutex_
    // The hash the store had at the last announcement a change asked for.
    std::mutex announcedMutex_;
    std::string announced_;  // under announcedMutex_
    // Keys whose change the store could not take, said once each until it
    // takes one (they are offered again every few seconds).
    std::mutex unsharedMutex_;
    std::set<std::string> unsharedSaid_;  // under unsharedMutex_
};

}  // namespace kesto::mesh
