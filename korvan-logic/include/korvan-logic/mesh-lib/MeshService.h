#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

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
};

// Stand-in until the instrument mesh is built: keeps its settings and site id,
// starts no discovery and opens no firewall chain.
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

    const MeshServiceSettings& GetSettings() const { return settings_; }
    bool IsRunning() const { return running_; }

private:
    MeshServiceSettings settings_;
    std::shared_ptr<korvan::web::WebServer> webServer_;
    std::string siteId_;
    bool running_ = false;
};

}  // namespace kesto::mesh
