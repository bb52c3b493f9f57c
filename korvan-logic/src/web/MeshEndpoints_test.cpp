// The mesh store routes on the real server: open hash and neighbour list, the
// store only for a request that proves the site secret, and a peer's store
// synchroniser fetching over the real client from the real server.

#include <gtest/gtest.h>
#include <json/json.h>

#include <arpa/inet.h>

#include "kesto-utils/testing/LogCapture.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/mesh-lib/DiscoveryReceiver.h"
#include "korvan-logic/mesh-lib/DiscoverySender.h"
#include "korvan-logic/mesh-lib/MeshAuth.h"
#include "korvan-logic/mesh-lib/Store.h"
#include "korvan-logic/mesh-lib/StoreSynchronizer.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/web/OpenApi.h"
#include "korvan-logic/web/WebServer.h"
#include "korvan-logic/web/WebSync.h"
#include "web/WebTestSupport.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;
using kesto::mesh::MeshAuth;

Json::Value Parse(const std::string& text)
{
    Json::Value json;
    std::istringstream in(text);
    in >> json;
    return json;
}

class MeshEndpointsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        secret_ = MeshAuth::CreateSecret();
        auth_->SetSecret(secret_);
        store_->Set("user:alice", "{\"hash\":\"$argon2id$secret-hash\"}", 1000);
        config_["WebServer"]["RestApiPort"] = 0;
        section_ = std::make_unique<settings::configuration::WebServer>(config_, "", "WebServer");
        sync_ = std::make_shared<WebSync>(std::make_shared<core::AppComponents>(core::AppComponents::Members{}));
        server_ = std::make_unique<WebServer>(section_.get(), sync_);
        // Port 1: the receiver is never started; it only answers the host list.
        receiver_ = std::make_shared<kesto::mesh::DiscoveryReceiver>(std::chrono::seconds(1), 1,
                                                                       [](const kesto::mesh::DiscoveredHost&) {});
        server_->SetMeshComponents(store_, receiver_, auth_);
        server_->Start(nullptr);
        ASSERT_NE(server_->GetPort(), 0);
    }

    void TearDown() override
    {
        server_->Stop();
        sync_->Close();
    }

    // host: the address the request says it was sent to.
    HttpAnswer Fetch(const std::string& headers, const std::string& host = "127.0.0.1")
    {
        return Exchange(server_->GetPort(), "GET /api/get-all-store-elements HTTP/1.1\r\nHost: " + host + ":" +
                                                std::to_string(server_->GetPort()) + "\r\n" + headers + "\r\n");
    }

    // A proof from this test's client (127.0.0.1) for this server.
    static MeshAuth::FetchProof Prove(const MeshAuth& peer, const std::string& challenge)
    {
        return peer.ProveFetch(challenge, "127.0.0.1", "127.0.0.1");
    }

    static std::string ProofHeaders(const MeshAuth::FetchProof& proof)
    {
        return "X-Mesh-Challenge: " + proof.challenge + "\r\nX-Mesh-Nonce: " + proof.nonce +
               "\r\nX-Mesh-Auth: " + proof.code + "\r\n";
    }

    std::string secret_;
    std::shared_ptr<MeshAuth> auth_ = std::make_shared<MeshAuth>();
    std::shared_ptr<kesto::mesh::Store> store_ = std::make_shared<kesto::mesh::Store>();
    std::shared_ptr<kesto::mesh::DiscoveryReceiver> receiver_;
    Json::Value config_;
    std::unique_ptr<settings::configuration::WebServer> section_;
    std::shared_ptr<WebSync> sync_;
    std::unique_ptr<WebServer> server_;
    kesto::testing::LogCapture log_;
};

TEST_F(MeshEndpointsTest, HashAndNeighboursAreOpenAndDocumented)
{
    const auto hash = Exchange(server_->GetPort(), Get("/api/get-hash"));
    EXPECT_EQ(hash.status, 200);
    EXPECT_EQ(hash.Header("content-type"), "application/json");
    EXPECT_EQ(Parse(hash.body)["hash"].asString(), store_->GetHash());

    const auto neighbours = Exchange(server_->GetPort(), Get("/api/known-neighbors"));
    EXPECT_EQ(neighbours.status, 200);
    EXPECT_EQ(neighbours.body, R"({"neighbors":[]})");

    // The document lists all three as open: an empty security requirement.
    const Json::Value document = Parse(Exchange(server_->GetPort(), Get("/api-docs/oas-3.0.0.json")).body);
    for (const char* path : {"/api/get-hash", "/api/get-all-store-elements", "/api/known-neighbors"}) {
        const Json::Value& get = document["paths"][path]["get"];
        ASSERT_TRUE(get.isObject()) << path;
        EXPECT_EQ(get["security"], Json::Value(Json::arrayValue)) << path;
        EXPECT_TRUE(get["responses"].isMember("200")) << path;
    }
}

TEST_F(MeshEndpointsTest, TheStoreIsGivenOnlyToARequestThatProvesTheSiteSecret)
{
    MeshAuth peer;
    peer.SetSecret(secret_);
    MeshAuth stranger;
    stranger.SetSecret(MeshAuth::CreateSecret());
    MeshAuth otherInstrument;
    otherInstrument.SetSecret(secret_);
    const std::string challenge = auth_->CurrentChallenge();

    MeshAuth::FetchProof tampered = Prove(peer, challenge);
    tampered.nonce = MeshAuth::CreateNonce();
    MeshAuth::FetchProof noNonce = Prove(peer, challenge);
    noNonce.nonce.clear();
    const MeshAuth::FetchProof spent = Prove(peer, challenge);
    ASSERT_EQ(Fetch(ProofHeaders(spent)).status, 200);

    struct Case {
        const char* what;
        std::string headers;
        std::string host = "127.0.0.1";
    };
    const std::vector<Case> refused = {
        {"no proof at all", ""},
        {"garbage", "X-Mesh-Challenge: x\r\nX-Mesh-Nonce: y\r\nX-Mesh-Auth: z\r\n"},
        {"another secret", ProofHeaders(Prove(stranger, challenge))},
        // Right secret, but a challenge this instrument never sent (replay from elsewhere).
        {"foreign challenge", ProofHeaders(Prove(peer, otherInstrument.CurrentChallenge()))},
        {"nonce swapped", ProofHeaders(tampered)},
        {"no nonce", ProofHeaders(noNonce)},
        {"a recorded request sent again", ProofHeaders(spent)},
        // A proof made by an instrument of the site for a request of its own,
        // relayed by a host that captured it.
        {"made for another requester", ProofHeaders(peer.ProveFetch(challenge, "10.0.0.9", "127.0.0.1"))},
        {"made for another instrument", ProofHeaders(peer.ProveFetch(challenge, "127.0.0.1", "10.0.0.9")),
         "10.0.0.9"},
        {"made for another instrument, sent as ours", ProofHeaders(peer.ProveFetch(challenge, "127.0.0.1", "10.0.0.9"))},
    };
    for (const Case& c : refused) {
        const auto answer = Fetch(c.headers, c.host);
        // A Host naming another instrument is turned away before any route.
        EXPECT_EQ(answer.status, c.host == "127.0.0.1" ? 403 : 421) << c.what;
        EXPECT_EQ(answer.body.find("alice"), std::string::npos) << c.what;
        EXPECT_EQ(answer.body.find("argon2"), std::string::npos) << c.what;
        EXPECT_FALSE(answer.Has("x-mesh-auth")) << c.what;
    }
    EXPECT_TRUE(log_.Contains("Store request from 127.0.0.1 does not prove the site secret, refused"));
    EXPECT_TRUE(log_.Contains("(its nonce was used before)"));

    const MeshAuth::FetchProof proof = Prove(peer, challenge);
    const auto answer = Fetch(ProofHeaders(proof));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("content-type"), "application/json");
    const std::string time = answer.Header("x-mesh-time");
    EXPECT_TRUE(peer.CheckAnswer(proof.nonce, time, answer.body, answer.Header("x-mesh-auth")));
    EXPECT_FALSE(peer.CheckAnswer(proof.nonce, "1", answer.body, answer.Header("x-mesh-auth")))
        << "the clock is under the code";
    const Json::Value entries = Parse(answer.body)["entries"];
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0]["key"].asString(), "user:alice");
    // Counted back from the answer's clock, the age gives the stored time itself.
    EXPECT_EQ(std::stoll(time) - entries[0]["seconds_since_last_modify"].asInt64(), 1000);
}

// A host without the secret sends an instrument's own datagram back to it from
// its own address, then relays to it whatever proof it can get the instrument
// to make: the instrument neither fetches from it nor gives it the store.
TEST_F(MeshEndpointsTest, AReplayedDatagramAndARelayedProofGetNoStore)
{
    struct Recorder : kesto::mesh::IStoreSyncHttpRequestExecutor {
        std::vector<std::map<std::string, std::string>>* requests;
        kesto::mesh::FetchAnswer Get(const std::string&, int, const std::string&,
                                     const std::map<std::string, std::string>& headers) override
        {
            requests->push_back(headers);
            return {500, "", {}};
        }
    };
    std::vector<std::map<std::string, std::string>> requests;
    auto recorder = std::make_unique<Recorder>();
    recorder->requests = &requests;
    kesto::mesh::StoreSynchronizer victimSync(store_, std::move(recorder), 9000, auth_);
    kesto::mesh::DiscoveryReceiver::Options options;
    options.auth = auth_;
    kesto::mesh::DiscoveryReceiver victim(std::chrono::seconds(1), 0,
                                          sigc::mem_fun(victimSync, &kesto::mesh::StoreSynchronizer::SynchronizeStore),
                                          options);
    victim.SetSiteId("site");
    kesto::mesh::DiscoverySender victimSender(store_, 9, std::chrono::seconds(1));
    victimSender.SetSiteId("site");
    victimSender.SetAuth(auth_);
    victimSender.SetAddressLister([] { return std::string("10.0.0.5"); });
    const std::string datagram = victimSender.CreateDiscoveryMessage();
    // After a change the victim's store no longer has the hash of its datagram.
    store_->Set("user:alice", "{\"hash\":\"changed\"}");

    sockaddr_in attacker{};
    attacker.sin_family = AF_INET;
    inet_pton(AF_INET, "10.0.0.66", &attacker.sin_addr);
    victim.HandleDatagram(datagram, attacker);
    EXPECT_TRUE(requests.empty()) << "the victim fetched from the host that replayed its datagram";
    EXPECT_TRUE(victim.GetDiscoveredHosts().empty());

    // Had it fetched, the proof it makes names the host it asks; relayed to
    // the victim, under either name, it gets nothing.
    auto replayed = *kesto::mesh::ParseDiscoveryDatagram(datagram).message;
    replayed.hash = "a store the victim never had";
    victimSync.SynchronizeStore(kesto::mesh::DiscoveredHost(attacker, 1, replayed));
    ASSERT_EQ(requests.size(), 1U);
    auto& relayed = requests.front();
    const std::string headers = "X-Mesh-Challenge: " + relayed["X-Mesh-Challenge"] + "\r\nX-Mesh-Nonce: " +
                                relayed["X-Mesh-Nonce"] + "\r\nX-Mesh-Auth: " + relayed["X-Mesh-Auth"] + "\r\n";
    for (const std::string host : {"10.0.0.66", "127.0.0.1"}) {
        const auto answer = Fetch(headers, host);
        EXPECT_EQ(answer.status, host == "127.0.0.1" ? 403 : 421) << host;
        EXPECT_EQ(answer.body.find("alice"), std::string::npos) << host;
    }
}

TEST_F(MeshEndpointsTest, WithoutASiteSecretTheStoreIsGivenToNobody)
{
    auth_->SetSecret("");
    MeshAuth peer;
    peer.SetSecret(secret_);
    const auto answer = Fetch(ProofHeaders(Prove(peer, auth_->CurrentChallenge())));
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body.find("alice"), std::string::npos);
}

// A peer's synchroniser, with the real client, pulls this server's store.
TEST_F(MeshEndpointsTest, APeersSynchroniserMergesTheStoreOverTheRealServer)
{
    auto theirs = std::make_shared<kesto::mesh::Store>();
    auto theirAuth = std::make_shared<MeshAuth>();
    theirAuth->SetSecret(secret_);
    kesto::mesh::StoreSynchronizer sync(theirs, std::make_unique<kesto::mesh::StoreSyncHttpRequestExecutor>(),
                                        server_->GetPort(), theirAuth);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const kesto::mesh::DiscoveryMessage message{store_->GetHash(), "", "site", 1, KORVAN_VERSION,
                                                auth_->CurrentChallenge(), "", "", {}, "", ""};
    sync.SynchronizeStore(kesto::mesh::DiscoveredHost(address, 1, message));
    EXPECT_EQ(theirs->GetHash(), store_->GetHash());
    EXPECT_EQ(theirs->Get("user:alice").modificationTime, 1000);

    // Without the secret the peer gets nothing and merges nothing.
    auto outsider = std::make_shared<kesto::mesh::Store>();
    kesto::mesh::StoreSynchronizer refused(outsider, std::make_unique<kesto::mesh::StoreSyncHttpRequestExecutor>(),
                                           server_->GetPort(), std::make_shared<MeshAuth>());
    refused.SynchronizeStore(kesto::mesh::DiscoveredHost(address, 1, message));
    EXPECT_EQ(outsider->Count(), 0U);
    EXPECT_TRUE(log_.Contains("Exception: the peer refused the proof of the site secret (403)"));
}

}  // namespace
}  // namespace korvan::web
