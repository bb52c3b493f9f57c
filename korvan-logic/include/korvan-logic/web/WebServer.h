#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "korvan-logic/web/Endpoint.h"

namespace korvan {
class IFileLocator;
namespace settings::configuration {
class WebServer;
}
}  // namespace korvan

namespace korvan::web {

class WebSync;

// The network threads a server starts: two, whatever the machine's cores. The
// work is the instrument's (a few browsers and the site's peers, each answer
// made on the one main loop), not the machine's: two let one connection's read
// go on while another's answer is handed over, and one client alone at 62
// connections is still served without a 503. Each further thread would hold
// its stack and its allocator cache at rest.
unsigned DefaultNetworkThreads();

// The HTTP server of the REST API: one listener on all IPv4 interfaces at the
// configured "RestApiPort" (0 picks a free port, for tests), a small fixed pool
// of network threads, keep-alive, and the endpoint table's routes. The network
// threads never wait on the main loop: works go through WebSync and their
// answers come back when the main loop has run them.
//
// Start once; Stop (or the destructor) closes the listener and every
// connection, joins the threads and releases everything; answers of works that
// finish later are dropped.
class WebServer {
public:
    struct Limits {
        std::size_t maxConnections = 1000;
        // One address may hold only this share of the connections, loopback
        // included: a browser opens a handful, a mesh peer one or two, and
        // whoever holds more leaves the rest to the other clients.
        std::size_t maxConnectionsPerPeer = 62;
        // A request head up to the size browsers and servers commonly take (a
        // site's other pages may set cookies the browser sends here too);
        // a larger one is answered 431.
        std::size_t headerBytes = 8192;
        // A connection that completes no request head for this long is closed.
        std::chrono::milliseconds idleTime{30000};
        // A body, and an answer, has this long before its rate counts (and an
        // open route's upload this long beyond what its size takes).
        std::chrono::milliseconds bodyGrace{10000};
        unsigned threads = DefaultNetworkThreads();
        // What request bodies and answers waiting to be sent may hold of the
        // memory together (see the connection's budget).
        std::size_t answerMemoryBytes = 64 * 1024 * 1024;
    };

    WebServer(const settings::configuration::WebServer* section, std::shared_ptr<WebSync> webSync);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Before Start: the mesh store routes serve these; the store only to
    // requests that prove the site secret held by auth.
    void SetMeshComponents(std::shared_ptr<kesto::mesh::Store> store,
                           std::shared_ptr<kesto::mesh::DiscoveryReceiver> discoveryReceiver,
                           std::shared_ptr<kesto::mesh::MeshAuth> auth);
    // Before Start: rows routed ahead of the application's table (tests, benchmarks).
    void AddEndpoints(EndpointList rows);
    void SetLimits(const Limits& limits);

    // Builds the table and listens; throws std::runtime_error ("Couldn't bind
    // ...") when the port cannot be bound.
    void Start(std::shared_ptr<IFileLocator> locator);
    void Stop();

    bool IsStarted() const;
    std::uint16_t GetPort() const;
    std::shared_ptr<WebSync> GetWebSync() const;
    // The table in routing order (empty before Start).
    const EndpointList& GetEndpoints() const;
    std::size_t GetConnectionCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Feeds raw bytes through the request parser, the router and the network side
// of the pipeline (no hand-off: rows with a work answer 500) and returns how
// many requests were answered. For the fuzz target.
std::size_t AnswerRawRequests(const EndpointList& table, std::string_view bytes);

}  // namespace korvan::web
