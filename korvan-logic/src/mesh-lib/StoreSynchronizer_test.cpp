#include "korvan-logic/mesh-lib/StoreSynchronizer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "korvan-logic/mesh-lib/Store.h"

namespace kesto::mesh {
namespace {

using namespace std::chrono_literals;

// A loopback peer that answers each connection with canned bytes, or holds it
// open without a word.
class CannedPeer {
public:
    using AnswerFor = std::function<std::string(const std::string& request)>;
    explicit CannedPeer(std::string answer, bool silent = false) :
        CannedPeer([answer](const std::string&) { return answer; }, silent)
    {
    }
    explicit CannedPeer(AnswerFor answer, bool silent = false) : answer_(std::move(answer)), silent_(silent)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        listen(listener_, 8);
        socklen_t length = sizeof(local);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~CannedPeer()
    {
        done_ = true;
        thread_.join();
        close(listener_);
    }
    int Port() const { return port_; }
    int Requests() const { return requests_; }
    std::string LastRequest() const { return lastRequest_; }

private:
    void Serve()
    {
        while (!done_) {
            pollfd wait{listener_, POLLIN, 0};
            if (poll(&wait, 1, 50) <= 0) {
                continue;
            }
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = recv(connection, buffer, sizeof(buffer), 0);
                if (got <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(got));
            }
            lastRequest_ = request;
            ++requests_;
            if (silent_) {
                while (!done_) {
                    std::this_thread::sleep_for(20ms);
                }
            } else {
                const std::string answer = answer_(request);
                send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            close(connection);
        }
    }

    AnswerFor answer_;
    bool silent_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<int> requests_{0};
    std::string lastRequest_;
};

std::string Http(const std::string& body, const std::string& status = "200 OK", const std::string& extra = "")
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" + body;
}

std::string HeaderOf(const std::string& request, const std::string& name)
{
    const auto start = request.find(name + ": ");
    if (start == std::string::npos) {
        return {};
    }
    const auto from = start + name.size() + 2;
    return request.substr(from, request.find("\r\n", from) - from);
}

DiscoveredHost Peer(const std::string& hash, const std::string& challenge = "")
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return DiscoveredHost(address, 1, DiscoveryMessage{hash, "", "site", 1, Store::kHashVersion, challenge, ""});
}

struct SyncFixture : public ::testing::Test {
    std::unique_ptr<StoreSynchronizer> Make(int port, FetchLimits limits = {}, std::shared_ptr<MeshAuth> auth = {})
    {
        auto sync = std::make_unique<StoreSynchronizer>(
            store, std::make_unique<StoreSyncHttpRequestExecutor>(limits), port, std::move(auth));
        sync->AddSyncCallback([this] { ++callbacks; });
        return sync;
    }
    std::shared_ptr<Store> store = std::make_shared<Store>();
    int callbacks = 0;
    kesto::testing::LogCapture log;
};

TEST_F(SyncFixture, EqualHashesFetchNothingAndDifferentOnesMergeThePeersStore)
{
    CannedPeer peer(Http(R"({"entries": [{"key": "k", "value": "theirs", "seconds_since_last_modify": 5}]})"));
    auto sync = Make(peer.Port());
    sync->SynchronizeStore(Peer(store->GetHash()));
    EXPECT_EQ(peer.Requests(), 0);
    EXPECT_EQ(callbacks, 1);
    EXPECT_TRUE(log.Contains("is same as hash of our store"));

    sync->SynchronizeStore(Peer("other"));
    EXPECT_EQ(peer.Requests(), 1);
    EXPECT_EQ(peer.LastRequest().rfind("GET /api/get-all-store-elements HTTP/1.1\r\n", 0), 0U) << peer.LastRequest();
    EXPECT_EQ(store->Get("k").value, "theirs");
    EXPECT_EQ(callbacks, 2);
}

TEST_F(SyncFixture, FailedFetchesAreLoggedAndChangeNothing)
{
    struct Case {
        const char* what;
        std::string answer;
        const char* exception;
    };
    const std::vector<Case> cases = {
        {"error status", Http(R"({"entries": []})", "500 Internal Server Error"), "the peer answered 500"},
        {"not JSON", Http("<html>"), "the answer is not JSON"},
        {"no entries", Http(R"({"hash": "x"})"), "the answer has no \"entries\""},
        {"too big", Http(R"({"entries": [)" + std::string(2000, ' ') + "]}"), "answer: body limit exceeded"},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", "answer: partial message"},
    };
    for (const Case& c : cases) {
        CannedPeer peer(c.answer);
        auto sync = Make(peer.Port(), FetchLimits{1000ms, 5000ms, 1024});
        log.Clear();
        sync->SynchronizeStore(Peer("other"));
        EXPECT_TRUE(log.Contains("Could not synchronize store with 127.0.0.1")) << c.what;
        EXPECT_TRUE(log.Contains(std::string("Exception: ") + c.exception)) << c.what;
        EXPECT_EQ(callbacks, 0) << c.what;
        EXPECT_EQ(store->Count(), 0U) << c.what;
    }
}

TEST_F(SyncFixture, APeerThatNeverAnswersCostsOnlyTheTimeOut)
{
    CannedPeer silent("", true);
    auto sync = Make(silent.Port(), FetchLimits{1000ms, 300ms, 1024});
    const auto before = std::chrono::steady_clock::now();
    sync->SynchronizeStore(Peer("other"));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_TRUE(log.Contains("Exception: answer: timed out"));
    // Its next datagrams cost nothing while it rests; then it is asked again.
    sync->SynchronizeStore(Peer("other"));
    sync->SynchronizeStore(Peer("other"));
    EXPECT_EQ(log.Count("Exception: answer: timed out"), 1);
    sync->SetRetryPause(0ms);
    sync->SynchronizeStore(Peer("other"));
    sync->SynchronizeStore(Peer("other"));
    EXPECT_EQ(log.Count("Exception: answer: timed out"), 3);

    // Nobody listening: refused at once.
    auto refused = Make(1);
    refused->SynchronizeStore(Peer("other"));
    EXPECT_TRUE(log.Contains("Exception: connect: Connection refused"));
    EXPECT_EQ(callbacks, 0);
}

TEST_F(SyncFixture, WithTheSiteSecretOnlyAProvenAnswerIsMerged)
{
    const std::string secret = MeshAuth::CreateSecret();
    auto ours = std::make_shared<MeshAuth>();
    ours->SetSecret(secret);
    MeshAuth theirs;
    theirs.SetSecret(secret);
    const std::string challenge = theirs.CurrentChallenge();
    const std::string body = R"({"entries": [{"key": "k", "value": "v", "seconds_since_last_modify": 1}]})";

    // A peer of the site checks the request and signs its answer.
    CannedPeer peer([&](const std::string& request) {
        const std::string nonce = HeaderOf(request, "X-Mesh-Nonce");
        if (!theirs.CheckFetch(HeaderOf(request, "X-Mesh-Challenge"), nonce, HeaderOf(request, "X-Mesh-Auth"))) {
            return Http("{}", "403 Forbidden");
        }
        return Http(body, "200 OK", "X-Mesh-Auth: " + theirs.SignAnswer(nonce, body) + "\r\n");
    });
    Make(peer.Port(), {}, ours)->SynchronizeStore(Peer("other", challenge));
    EXPECT_EQ(store->Get("k").value, "v");
    EXPECT_EQ(callbacks, 1);

    // An impostor that knows the site id but not the secret.
    CannedPeer impostor(Http(R"({"entries": [{"key": "k", "value": "evil", "seconds_since_last_modify": 0}]})"));
    Make(impostor.Port(), {}, ours)->SynchronizeStore(Peer("other", challenge));
    EXPECT_TRUE(log.Contains("Exception: the answer does not prove the site secret"));
    EXPECT_EQ(store->Get("k").value, "v");
    EXPECT_EQ(callbacks, 1);
}

TEST(MeshAuthTest, ProofsHoldOnlyForTheSecretAndRecentChallenges)
{
    auto now = std::chrono::steady_clock::time_point{};
    MeshAuth a(120s, [&now] { return now; });
    MeshAuth b(120s, [&now] { return now; });
    EXPECT_EQ(a.Sign("x", {"y"}), "") << "no secret, no code";
    EXPECT_FALSE(a.Verify("x", {"y"}, ""));
    const std::string secret = MeshAuth::CreateSecret();
    a.SetSecret(secret);
    b.SetSecret(secret);
    EXPECT_EQ(a.Sign("x", {"ab", "c"}).size(), 64U);
    EXPECT_NE(a.Sign("x", {"ab", "c"}), a.Sign("x", {"a", "bc"}));

    const std::string challenge = a.CurrentChallenge();
    const auto proof = b.ProveFetch(challenge);
    EXPECT_TRUE(a.CheckFetch(proof.challenge, proof.nonce, proof.code));
    EXPECT_FALSE(a.CheckFetch(proof.challenge, proof.nonce + "0", proof.code));
    EXPECT_FALSE(b.CheckFetch(proof.challenge, proof.nonce, proof.code)) << "not b's challenge";
    now += 119s;
    EXPECT_TRUE(a.CheckFetch(proof.challenge, proof.nonce, proof.code));
    EXPECT_NE(a.CurrentChallenge(), challenge) << "a new challenge every quarter lifetime";
    now += 2s;
    EXPECT_FALSE(a.CheckFetch(proof.challenge, proof.nonce, proof.code)) << "a recorded request expires";

    MeshAuth other;
    other.SetSecret(MeshAuth::CreateSecret());
    DiscoveryMessage message{"h", "", "site", 5, Store::kHashVersion, a.CurrentChallenge(), ""};
    message.auth = SignDiscoveryMessage(a, message);
    EXPECT_TRUE(VerifyDiscoveryMessage(b, message));
    EXPECT_FALSE(VerifyDiscoveryMessage(other, message));
    message.siteId = "other";
    EXPECT_FALSE(VerifyDiscoveryMessage(b, message));
}

}  // namespace
}  // namespace kesto::mesh
