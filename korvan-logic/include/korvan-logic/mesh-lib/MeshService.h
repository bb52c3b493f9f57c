#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <sigc++/sigc++.h>

#include "kesto-utils/Types.h"

namespace korvan::web {
class WebServer;
}

namespace kesto::mesh {

struct MeshServiceSettings {
    std::uint16_t restPort = 0;
    std::uint16_t discoveryPort = 0;
    std::chrono::seconds discoverySendInterval{0};
    std::chrono::seconds discoveryReceiveTimeout{0};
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
    // Appends a callback that the mesh calls on its own thread after each
    // finished synchronisation with a peer.
    virtual void AddSyncCallback(sigc::slot<void()> callback) = 0;
    // Writes key and value with the entry's own modification time, creating the
    // element or overwriting it unconditionally.
    virtual void SetEntry(std::shared_ptr<MeshEntry> entry) = 0;
    // Every element of the store, in key order.
    virtual std::vector<std::shared_ptr<MeshEntry>> GetEntries() = 0;
};

// Stand-in until the instrument mesh is built: keeps its settings, site id and
// a store in this process; starts no discovery, opens no firewall chain and
// never synchronises, so its callbacks are kept but not called.
class MeshService : public IMeshService {
public:
    MeshService(const MeshServiceSettings& settings, std::shared_ptr<korvan::web::WebServer> webServer) :
        settings_(settings), webServer_(std::move(webServer))
    {
    }

    void Start() override { running_ = true; }
    void Stop() override { running_ = false; }
    std::string GetSiteId() override { return siteId_; }
    void SetSiteId(const std::string& siteId) override { siteId_ = siteId; }

    void AddSyncCallback(sigc::slot<void()> callback) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        callbacks_.push_back(std::move(callback));
    }
    void SetEntry(std::shared_ptr<MeshEntry> entry) override
    {
        if (!entry) {
            return;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        store_[entry->key] = std::make_shared<MeshEntry>(*entry);
    }
    std::vector<std::shared_ptr<MeshEntry>> GetEntries() override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::shared_ptr<MeshEntry>> entries;
        for (const auto& [key, entry] : store_) {
            entries.push_back(std::make_shared<MeshEntry>(*entry));
        }
        return entries;
    }

    const MeshServiceSettings& GetSettings() const { return settings_; }
    bool IsRunning() const { return running_; }

private:
    std::mutex mutex_;
    std::vector<sigc::slot<void()>> callbacks_;
    std::map<std::string, std::shared_ptr<MeshEntry>> store_;
    MeshServiceSettings settings_;
    std::shared_ptr<korvan::web::WebServer> webServer_;
    std::string siteId_;
    bool running_ = false;
};

}  // namespace kesto::mesh
