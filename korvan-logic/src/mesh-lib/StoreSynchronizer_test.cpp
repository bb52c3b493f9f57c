#include "korvan-logic/mesh-lib/StoreSynchronizer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "korvan-logic/mesh-lib/MeshDto.h"
#include "korvan-logic/mesh-lib/Store.h"

namespace kesto::mesh {
namespace {

using namespace std::chrono_literals;

// A loopback peer that answers each connection with canned bytes, or holds it
// open without a word (all of them, or those answered kHold, which keep the
// peer answering the others). Peers that share another peer's port listen on
// 127.77.x.x: other tests connect out from 127.0.0.x, and their connections
// may hold that port on those addresses.
class CannedPeer {
public:
    using AnswerFor = std::function<std::string(const std::string& request)>;
    static inline const std::string kHold = "(held open)";
    explicit CannedPeer(std::string answer, bool silent = false, const char* address = "127.0.0.1", int port = 0) :
        CannedPeer([answer](const std::string&) { return answer; }, silent, address, port)
    {
    }
    explicit CannedPeer(AnswerFor answer, bool silent = false, const char* address = "127.0.0.1", int port = 0) :
        answer_(std::move(answer)), silent_(silent)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, address, &local.sin_addr);
        // A port taken on that address (another test's outgoing connection
        // may hold it) would leave the peer deaf: say so instead of waiting.
        if (bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            ADD_FAILURE() << "a canned peer cannot listen on " << address << ":" << port;
        }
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
        for (auto& answering : answering_) {
            answering.join();
        }
        for (const int connection : held_) {
            close(connection);
        }
        close(listener_);
    }
    int Port() const { return port_; }
    int Requests() const { return requests_; }
    // Connections answered and closed.
    int Served() const { return served_; }
    std::string LastRequest() const { return lastRequest_; }
    // Sends the first half of each answer, waits this long, then the rest.
    void PauseMidway(std::chrono::milliseconds pause) { pause_ = pause; }
    // Bytes of answers sent so far.
    std::size_t Sent() const { return sent_; }
    // Answers each connection on a thread of its own, as an instrument's
    // server does, rather than one after another.
    void AnswerAtOnce() { atOnce_ = true; }
    // Sends each answer in pieces of this many bytes, one every so often.
    void Trickle(std::size_t piece, std::chrono::milliseconds every)
    {
        piece_ = piece;
        every_ = every;
    }
    // Sends this many bytes of each answer (0: all of it), then holds the
    // connection open without a word more.
    void StallAfter(std::size_t bytes) { stall_ = bytes; }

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
            if (atOnce_) {
                answering_.emplace_back([this, connection, request] {
                    // Sends wait a moment at a time, so that an answer held up
                    // by a slow link still ends with the peer.
                    const timeval moment{0, 200'000};
                    setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &moment, sizeof(moment));
                    const std::string answer = answer_(request);
                    for (std::size_t at = 0; at < answer.size() && !done_;) {
                        const ssize_t sent = send(connection, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
                        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                            continue;
                        }
                        if (sent <= 0) {
                            break;
                        }
                        at += static_cast<std::size_t>(sent);
                        sent_ += static_cast<std::size_t>(sent);
                    }
                    close(connection);
                    ++served_;
                });
                continue;
            }
            if (silent_) {
                while (!done_) {
                    std::this_thread::sleep_for(20ms);
                }
            } else if (const std::string answer = answer_(request); answer == kHold) {
                held_.push_back(connection);
                continue;
            } else if (piece_ > 0 || stall_ > 0) {
                const std::size_t end = stall_ > 0 ? std::min(stall_.load(), answer.size()) : answer.size();
                const std::size_t each = piece_ > 0 ? piece_.load() : std::max<std::size_t>(end, 1);
                for (std::size_t at = 0; at < end && !done_; at += each) {
                    const std::size_t piece = std::min(each, end - at);
                    // A fetch that ended takes no more of it.
                    if (send(connection, answer.data() + at, piece, MSG_NOSIGNAL) <= 0) {
                        break;
                    }
                    sent_ += piece;
                    std::this_thread::sleep_for(every_.load());
                }
                if (end < answer.size()) {
                    held_.push_back(connection);
                    continue;
                }
            } else {
                const std::size_t half = pause_.load() > 0ms ? answer.size() / 2 : answer.size();
                send(connection, answer.data(), half, MSG_NOSIGNAL);
                std::this_thread::sleep_for(pause_.load());
                send(connection, answer.data() + half, answer.size() - half, MSG_NOSIGNAL);
            }
            close(connection);
            ++served_;
        }
    }

    AnswerFor answer_;
    bool silent_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> served_{0};
    std::atomic<std::chrono::milliseconds> pause_{0ms};
    std::atomic<std::size_t> piece_{0};
    std::atomic<std::size_t> sent_{0};
    std::atomic<std::chrono::milliseconds> every_{0ms};
    std::atomic<std::size_t> stall_{0};
    std::string lastRequest_;
    std::vector<int> held_;  // by the serving thread
    std::atomic<bool> atOnce_{false};
    std::vector<std::thread> answering_;  // by the serving thread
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

DiscoveredHost Peer(const std::string& hash, const std::string& challenge = "", const char* from = "127.0.0.1")
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, from, &address.sin_addr);
    return DiscoveredHost(address, 1,
                          DiscoveryMessage{hash, "", "site", 1, KORVAN_VERSION, challenge, "", "", {}, "", ""});
}

// The hash of a store holding these entries, as its holder announces it.
std::string StoreHash(const std::vector<std::pair<std::string, std::string>>& entries)
{
    Store held;
    for (const auto& [key, value] : entries) {
        held.Set(key, value);
    }
    return held.GetHash();
}

struct SyncFixture : public ::testing::Test {
    std::unique_ptr<StoreSynchronizer> Make(int port, FetchLimits limits = {}, std::shared_ptr<MeshAuth> auth = {})
    {
        auto sync = std::make_unique<StoreSynchronizer>(
            store, std::make_unique<StoreSyncHttpRequestExecutor>(limits), port, std::move(auth));
        sync->AddSyncCallback([this] { ++callbacks; });
        return sync;
    }
    // The synchroniser's clock for rests, ages and fetch times, moved by hand.
    void UseTestClock(StoreSynchronizer& sync)
    {
        sync.SetClock([this] { return now.load(); });
    }
    void Advance(std::chrono::milliseconds by) { now = now.load() + by; }

    std::shared_ptr<Store> store = std::make_shared<Store>();
    std::atomic<int> callbacks{0};
    std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point{} + 1h};
    kesto::testing::LogCapture log;
};

// Waits for done(), polling, up to five minutes (a bound that only a
// failure reaches, on a machine of any load); true when it came.
bool Eventually(const std::function<bool()>& done)
{
    for (int i = 0; i < 3000 && !done(); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

TEST_F(SyncFixture, EqualHashesFetchNothingAndDifferentOnesMergeThePeersStore)
{
    CannedPeer peer(Http(R"({"entries": [{"key": "k", "value": "theirs", "seconds_since_last_modify": 5}]})"));
    auto sync = Make(peer.Port());
    const std::string before = store->GetHash();
    sync->SynchronizeStore(Peer(before));
    EXPECT_EQ(peer.Requests(), 0);
    EXPECT_EQ(callbacks, 1);
    EXPECT_TRUE(log.Contains("is same as hash of our store"));

    sync->SynchronizeStore(Peer("other"));
    EXPECT_EQ(peer.Requests(), 1);
    EXPECT_EQ(peer.LastRequest().rfind("GET /api/get-all-store-elements HTTP/1.1\r\n", 0), 0U) << peer.LastRequest();
    EXPECT_EQ(store->Get("k").value, "theirs");
    EXPECT_EQ(callbacks, 2);

    sync->SynchronizeStore(Peer(before));
    EXPECT_EQ(peer.Requests(), 1) << "a peer holding a store we had has nothing for us";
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
        // Refused by the length its head gives, before any of the body.
        {"too big by its length", "HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\n\r\n", "answer: body limit exceeded"},
        {"too big by a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3d0900\r\n",
         "answer: body limit exceeded"},
        {"too big by its chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + [] {
             std::string chunks;
             for (int i = 0; i < 5; ++i) {
                 chunks += "100\r\n" + std::string(256, ' ') + "\r\n";
             }
             return chunks;
         }(),
         "answer: body limit exceeded"},
    };
    for (const Case& c : cases) {
        CannedPeer peer(c.answer);
        auto sync = Make(peer.Port(), FetchLimits{.connect = 1000ms, .total = 5000ms, .maxBody = 1024});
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
    auto sync = Make(silent.Port(), FetchLimits{.connect = 1000ms, .progress = 300ms, .maxBody = 1024});
    // The rests are counted on the test's clock: on a busy machine the fetch
    // alone may outlast a rest of the real one.
    UseTestClock(*sync);
    // Ended by its time-out: without one the call would not return.
    sync->SynchronizeStore(Peer("other"));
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

// The answer limit is the bound of a site's store, whatever our own holds: a
// store larger than every member takes is refused, not spread.
TEST_F(SyncFixture, TheAnswerLimitIsTheSitesBoundWhateverOurStoreHolds)
{
    EXPECT_EQ(FetchLimits{}.maxBody, Store::kMaxAnswerBytes);
    const std::string big(3000, 'x');
    CannedPeer peer(Http(R"({"entries": [{"key": "k", "value": ")" + big + R"(", "seconds_since_last_modify": 5}]})"));
    store->Set("ours", std::string(2000, 'y'));
    Make(peer.Port(), FetchLimits{.maxBody = 1024})->SynchronizeStore(Peer("other"));
    EXPECT_TRUE(log.Contains("answer: body limit exceeded"));
    EXPECT_EQ(store->Get("k").value, "");
}

// A peer's store past the bound is refused whole, with a line: one with more
// entries than a site's store holds (counted before it is parsed when its
// values are many), and one that would take ours past the bound. Its hash is
// not fetched again.
TEST_F(SyncFixture, AStorePastTheBoundIsRefusedWholeAndNotFetchedAgain)
{
    const auto entries = [](std::size_t count, const std::string& value) {
        std::string body = R"({"entries": [)";
        for (std::size_t i = 0; i < count; ++i) {
            body += (i == 0 ? "" : ",") + std::string(R"({"key": "k)") + std::to_string(i) + R"(", "value": ")" +
                    value + R"(", "seconds_since_last_modify": 5})";
        }
        return body + "]}";
    };
    std::string values = R"({"entries": [0)";
    for (std::size_t i = 0; i < 8 * Store::kMaxEntries + 16; ++i) {
        values += ",0";
    }
    values += "]}";
    // A third of the bound, in entries of half what one may hold.
    const std::string piece(Store::kMaxEntryBytes / 2, 'x');
    const std::size_t third = Store::kMaxAnswerBytes / 3 / piece.size();
    struct Case {
        const char* what;
        std::string body;
        std::size_t ours;  // entries of `piece` held
        const char* line;
    };
    const Case cases[] = {
        {"more entries than the bound", entries(Store::kMaxEntries + 1, "v"), 0, "entries, more than the"},
        {"more values than such entries take", values, 0, "JSON values, more than"},
        {"together with ours past the bytes", entries(2 * third, piece), third,
         "would take this instrument's store past"},
        // One user's record of many thousand properties, well within the
        // store's bound.
        {"an entry past what one may hold", entries(3, std::string(Store::kMaxEntryBytes, 'x')), 0,
         "bytes an entry may"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store = std::make_shared<Store>();
        for (std::size_t i = 0; i < c.ours; ++i) {
            ASSERT_TRUE(store->Set("ours" + std::to_string(i), piece));
        }
        const std::string before = store->GetHash();
        CannedPeer peer(Http(c.body));
        kesto::testing::LogCapture lines;
        auto sync = Make(peer.Port());
        sync->SynchronizeStore(Peer("too large"));
        EXPECT_TRUE(lines.Contains("is refused whole: ")) << "no line says why";
        EXPECT_TRUE(lines.Contains(c.line));
        EXPECT_EQ(store->GetHash(), before) << "part of it was taken";
        EXPECT_EQ(store->Count(), c.ours);
        sync->SynchronizeStore(Peer("too large"));
        EXPECT_EQ(peer.Requests(), 1) << "the same store was fetched again";
    }

    // A quote inside a comment would hide the values after it from the
    // count: an answer is JSON without comments.
    std::string hidden = R"({"entries": [/*"*/0)";
    for (std::size_t i = 0; i < 8 * Store::kMaxEntries + 16; ++i) {
        hidden += ",0";
    }
    hidden += R"(/*"*/]})";
    store = std::make_shared<Store>();
    CannedPeer peer(Http(hidden));
    kesto::testing::LogCapture lines;
    Make(peer.Port())->SynchronizeStore(Peer("hidden"));
    EXPECT_TRUE(lines.Contains("the answer is not JSON")) << "values hidden from the count were parsed";
}

// Three parts of a site, cut off from each other, each added users beyond
// what a store may hold together: once they meet, every member ends with one
// store, of the entries all held (with the block and the deletion made on
// two of them) and the oldest of those added apart; each says what it left
// out.
TEST_F(SyncFixture, PartsOfASiteThatAddedPastTheBoundTogetherEndWithOneStore)
{
    constexpr std::size_t kBase = Store::kMaxEntries - 100;
    constexpr int kApart = 100;  // users each part added
    const char* addresses[] = {"127.77.14.1", "127.77.14.2", "127.77.14.3"};
    const std::string names[] = {"a", "b", "c"};
    std::vector<std::shared_ptr<Store>> stores;
    for (int member = 0; member < 3; ++member) {
        auto held = std::make_shared<Store>();
        held->SetEntryOrder("u/", [](const std::string&, const std::string& value) -> std::int64_t {
            return std::stoll(value.substr(0, value.find(';')));
        });
        for (std::size_t i = 0; i < kBase; ++i) {
            ASSERT_TRUE(held->Set("u/base" + std::to_string(i), "100;active", 1'000));
        }
        // Made in turns: the oldest third of all three parts' users fits.
        for (int i = 0; i < kApart; ++i) {
            ASSERT_TRUE(held->Set("u/" + names[member] + std::to_string(i),
                                  std::to_string(1000 + 3 * i + member) + ";active", 2'000));
        }
        stores.push_back(held);
    }
    ASSERT_TRUE(stores[0]->Set("u/base5", "100;blocked", 3'000));
    ASSERT_TRUE(stores[2]->Set("u/base6", "100;deleted", 3'000));
    std::vector<std::unique_ptr<CannedPeer>> peers;
    for (int member = 0; member < 3; ++member) {
        peers.push_back(std::make_unique<CannedPeer>(
            [held = stores[member]](const std::string&) {
                return Http(StoreAnswerText(
                    StoreElementsDto::FromStoreElements(held->GetAllElements(), std::time(nullptr))));
            },
            false, addresses[member], member == 0 ? 0 : peers.front()->Port()));
    }
    std::vector<std::unique_ptr<StoreSynchronizer>> syncs;
    for (int member = 0; member < 3; ++member) {
        syncs.push_back(std::make_unique<StoreSynchronizer>(
            stores[member], std::make_unique<StoreSyncHttpRequestExecutor>(), peers.front()->Port()));
    }
    const auto oneStore = [&stores] {
        return stores[0]->GetHash() == stores[1]->GetHash() && stores[1]->GetHash() == stores[2]->GetHash();
    };
    // Each fetches the others' stores as their datagrams announce them.
    for (int round = 0; round < 4 && !oneStore(); ++round) {
        for (int member = 0; member < 3; ++member) {
            for (int other = 0; other < 3; ++other) {
                if (other != member) {
                    syncs[member]->SynchronizeStore(Peer(stores[other]->GetHash(), "", addresses[other]));
                }
            }
        }
    }
    EXPECT_TRUE(oneStore()) << "the parts still hold different stores";
    EXPECT_FALSE(log.Contains("is refused whole"));
    EXPECT_TRUE(log.Contains("entries together, more than the 10000 a site's store may: every entry both hold is "
                             "merged, and the"));
    // The block and the deletion, the oldest of each part's users, and none
    // of the newest.
    const std::pair<const char*, const char*> values[] = {
        {"u/base5", "100;blocked"}, {"u/base6", "100;deleted"}, {"u/a33", "1099;active"},
        {"u/c32", "1098;active"},   {"u/a34", ""},              {"u/c99", ""},
    };
    for (const auto& held : stores) {
        EXPECT_EQ(held->Count(), Store::kMaxEntries);
        for (const auto& [key, value] : values) {
            EXPECT_EQ(held->Get(key).value, value) << key;
        }
    }
}

// Anyone holding the secret can announce a member's hash and answer with
// another store, one past the bound, or one that hashes as the member's and
// merges as another (a key given twice, its first value newer; an entry the
// merge does not read): that settles the hash for that address alone, and the
// member announcing it is still fetched.
TEST_F(SyncFixture, AnAddressAnsweringAnotherStoreThanItAnnouncedLeavesThatStoreUnfetched)
{
    const std::string memberBody =
        R"({"entries": [{"key": "blocked", "value": "yes", "seconds_since_last_modify": 5}]})";
    const std::string memberHash = StoreHash({{"blocked", "yes"}});
    std::string tooMany = R"({"entries": [0)";
    for (std::size_t i = 0; i < 8 * Store::kMaxEntries + 16; ++i) {
        tooMany += ",0";
    }
    tooMany += "]}";
    struct Case {
        const char* what;
        std::string body;
        const char* line;  // the log's reason, where it is refused whole
    };
    const Case cases[] = {
        {"another store", R"({"entries": [{"key": "junk", "value": "j", "seconds_since_last_modify": 5}]})", ""},
        {"a store past the bound", tooMany, "JSON values, more than"},
        {"the member's store after its key given twice, newer",
         R"({"entries": [{"key": "blocked", "value": "no", "seconds_since_last_modify": 0},)"
         R"({"key": "blocked", "value": "yes", "seconds_since_last_modify": 5}]})",
         "the key \"blocked\" is given twice"},
        {"the member's store with a member of an entry given twice",
         R"({"entries": [{"key": "blocked", "value": "no", "value": "yes", "seconds_since_last_modify": 5}]})",
         "a member is given twice"},
        {"the member's store without the age the merge needs",
         R"({"entries": [{"key": "blocked", "value": "yes"}]})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store = std::make_shared<Store>();
        kesto::testing::LogCapture lines;
        CannedPeer insider(Http(c.body), false, "127.77.9.2");
        CannedPeer honest(Http(memberBody), false, "127.77.9.3", insider.Port());
        auto sync = Make(insider.Port());
        sync->SynchronizeStore(Peer(memberHash, "", "127.77.9.2"));
        ASSERT_EQ(insider.Requests(), 1);
        sync->SynchronizeStore(Peer(memberHash, "", "127.77.9.2"));
        EXPECT_EQ(insider.Requests(), 1) << "the same answer was asked for again";
        sync->SynchronizeStore(Peer(memberHash, "", "127.77.9.3"));
        EXPECT_EQ(honest.Requests(), 1) << "the member's store was taken as merged";
        EXPECT_EQ(store->Get("blocked").value, "yes");
        if (*c.line != '\0') {
            EXPECT_TRUE(lines.Contains("is refused whole: ")) << "no line says why";
            EXPECT_TRUE(lines.Contains(c.line));
        }
        sync->Shutdown();
    }
}

// The receiver hands a peer over and goes back to its datagrams: the fetch
// runs on the synchroniser's own thread. A slow answer is taken as long as
// bytes keep coming; only a pause longer than the progress limit ends it.
TEST_F(SyncFixture, FetchesRunOffTheReceiverAndSlowAnswersArriveWhileTheyProgress)
{
    CannedPeer silent("", true);
    auto held = Make(silent.Port(), FetchLimits{.connect = 1000ms, .progress = 2000ms, .total = 2000ms});
    held->Enqueue(Peer("other"));
    EXPECT_FALSE(log.Contains("timed out")) << "the fetch ran on the receiver's thread";
    for (int i = 0; i < 600 && !log.Contains("Exception: answer: timed out"); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(log.Contains("Exception: answer: timed out")) << "the queued fetch never ran";
    held->Stop();

    CannedPeer slow(Http(R"({"entries": [{"key": "k", "value": "slow", "seconds_since_last_modify": 5}]})"));
    slow.PauseMidway(1500ms);
    Make(slow.Port(), FetchLimits{.progress = 300ms})->SynchronizeStore(Peer("other"));
    EXPECT_EQ(store->Get("k").value, "") << "a pause beyond the progress limit ends the fetch";
    Make(slow.Port(), FetchLimits{.progress = 20s, .total = 60s})->SynchronizeStore(Peer("other"));
    EXPECT_EQ(store->Get("k").value, "slow");
}

// A store over a slow link: the answer takes longer than the total time but
// keeps coming above the least rate, and arrives whole; one that trickles
// below that rate is cut.
TEST_F(SyncFixture, AnAnswerThatKeepsMovingArrivesHoweverLongItTakes)
{
    const std::string value(3000, 'x');
    const std::string answer =
        Http(R"({"entries": [{"key": "k", "value": ")" + value + R"(", "seconds_since_last_modify": 5}]})");
    const FetchLimits limits{.progress = 20s, .total = 500ms, .minBytesPerSecond = 100};
    CannedPeer slow(answer);
    slow.Trickle(200, 100ms);
    Make(slow.Port(), limits)->SynchronizeStore(Peer("other"));
    EXPECT_EQ(store->Get("k").value, value) << "a steady answer was cut by the total time";

    CannedPeer trickler(answer);
    trickler.Trickle(10, 200ms);
    Make(trickler.Port(), limits)->SynchronizeStore(Peer("another"));
    EXPECT_TRUE(log.Contains("slower than 100 bytes a second"));
}

// A peer at 127.0.0.2 that answers, its store one entry named after the round.
std::unique_ptr<CannedPeer> RoundPeer(std::atomic<int>& round)
{
    return std::make_unique<CannedPeer>(
        [&round](const std::string&) {
            return Http(R"({"entries": [{"key": "round)" + std::to_string(round.load()) +
                        R"(", "value": "v", "seconds_since_last_modify": 5}]})");
        },
        false, "127.0.0.2");
}

// Fetches run a few at once. Addresses not known to answer (made-up senders
// of proven datagrams) take only the newcomers' share of them, however many
// there are, so a change of a peer that answers is fetched meanwhile; the shutdown
// cuts the fetches under way short and joins them, and nothing runs after it.
TEST_F(SyncFixture, SilentAddressesHoldOnlyTheirShareAndAnsweringPeersGoFirst)
{
    std::atomic<int> round{0};
    const auto answering = RoundPeer(round);
    const int port = answering->Port();
    constexpr int kSilent = 8;
    std::vector<std::string> made;
    std::vector<std::unique_ptr<CannedPeer>> silent;
    for (int i = 0; i < kSilent; ++i) {
        made.push_back("127.77.1." + std::to_string(10 + i));
        silent.push_back(std::make_unique<CannedPeer>("", true, made.back().c_str(), port));
    }
    const auto silentRequests = [&silent] {
        int count = 0;
        for (const auto& peer : silent) {
            count += peer->Requests();
        }
        return count;
    };
    // The newcomers' share and the place kept for the store waiting longest.
    constexpr int kShare = StoreSynchronizer::kNewcomerWorkers + 1;
    auto sync = Make(port, FetchLimits{.connect = 5000ms, .progress = 120s});
    sync->Enqueue(Peer("first", "", "127.0.0.2"));
    ASSERT_TRUE(Eventually([this] { return store->Get("round0").value == "v"; }));

    for (const auto& address : made) {
        sync->Enqueue(Peer("made-up " + address, "", address.c_str()));
    }
    ASSERT_TRUE(Eventually([&] { return silentRequests() == kShare; }));
    round = 1;
    sync->Enqueue(Peer("second", "", "127.0.0.2"));
    EXPECT_TRUE(Eventually([this] { return store->Get("round1").value == "v"; }))
        << "the answering peer waited behind silent addresses";
    EXPECT_EQ(silentRequests(), kShare);
    EXPECT_EQ(sync->WaitingCount(), kSilent - kShare);
    EXPECT_TRUE(Eventually([&sync] { return sync->FetchingCount() == kShare; }));

    const int before = callbacks;
    sync->Shutdown();
    EXPECT_EQ(sync->FetchingCount(), 0U) << "a fetch still runs after the shutdown";
    EXPECT_EQ(sync->WaitingCount(), 0U);
    round = 2;
    sync->Enqueue(Peer("third", "", "127.0.0.2"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(store->Get("round2").value, "");
    EXPECT_EQ(callbacks, before);
    EXPECT_TRUE(log.Contains("cancelled: the mesh stops"));
}

// More addresses than are remembered (made-up senders whose fetches fail)
// push out only addresses not known to answer: a peer that answers keeps its
// place ahead of silent ones.
TEST_F(SyncFixture, AFloodOfAddressesDoesNotPushOutAnAnsweringPeer)
{
    std::atomic<int> round{0};
    const auto answering = RoundPeer(round);
    const int port = answering->Port();
    auto sync = Make(port, FetchLimits{.connect = 5000ms, .progress = 120s});
    sync->Enqueue(Peer("first", "", "127.0.0.2"));
    ASSERT_TRUE(Eventually([this] { return store->Get("round0").value == "v"; }));

    // Nothing listens on these: each fetch is refused at once.
    for (std::size_t i = 0; i < StoreSynchronizer::kMaxPeers + 8; ++i) {
        const std::string address = "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
        sync->Enqueue(Peer("made-up " + address, "", address.c_str()));
    }
    ASSERT_TRUE(Eventually([&sync] { return sync->WaitingCount() == 0 && sync->FetchingCount() == 0; }));

    std::vector<std::unique_ptr<CannedPeer>> silent;
    for (std::size_t i = 0; i < StoreSynchronizer::kUnprovenWorkers; ++i) {
        const std::string address = "127.77.2." + std::to_string(10 + i);
        silent.push_back(std::make_unique<CannedPeer>("", true, address.c_str(), port));
        sync->Enqueue(Peer("made-up " + address, "", address.c_str()));
    }
    ASSERT_TRUE(Eventually([&silent] {
        return std::all_of(silent.begin(), silent.end(), [](const auto& peer) { return peer->Requests() == 1; });
    }));
    round = 1;
    sync->Enqueue(Peer("second", "", "127.0.0.2"));
    EXPECT_TRUE(Eventually([this] { return store->Get("round1").value == "v"; }))
        << "the answering peer was forgotten and waited behind silent addresses";
    sync->Shutdown();
}

// A refusal of the fetch is not an answer, and the table of addresses
// forgets those gone quiet: neither insiders that refuse every fetch nor
// addresses that answered once and went away keep a new peer out.
TEST_F(SyncFixture, RefusingOrQuietAddressesDoNotFillTheTableForGood)
{
    const std::string body = R"({"entries": [{"key": "k", "value": "v", "seconds_since_last_modify": 5}]})";
    // On every loopback address: the peer at 127.0.0.2 answers, the others
    // refuse, or answer too once told so.
    std::atomic<bool> othersAnswer{false};
    CannedPeer everyone(
        [&](const std::string& request) {
            const bool answers = HeaderOf(request, "Host").rfind("127.0.0.2:", 0) == 0 || othersAnswer;
            return answers ? Http(body) : Http("{}", "403 Forbidden");
        },
        false, "0.0.0.0");
    auto sync = Make(everyone.Port());
    UseTestClock(*sync);
    const auto address = [](std::size_t i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); };
    for (std::size_t i = 0; i < StoreSynchronizer::kMaxPeers + 8; ++i) {
        sync->Enqueue(Peer("refusing" + std::to_string(i), "", address(i).c_str()));
    }
    ASSERT_TRUE(Eventually([&] {
        return sync->WaitingCount() == 0 && sync->FetchingCount() == 0 &&
               everyone.Requests() >= int{StoreSynchronizer::kMaxPeers};
    }));
    sync->Enqueue(Peer("first", "", "127.0.0.2"));
    EXPECT_TRUE(Eventually([this] { return store->Get("k").value == "v"; }))
        << "a new peer was kept out by addresses that refused";

    // Addresses that answered, then went quiet, are forgotten after a while.
    othersAnswer = true;
    sync = Make(everyone.Port());
    UseTestClock(*sync);
    const int before = everyone.Requests();
    for (std::size_t i = 0; i < StoreSynchronizer::kMaxPeers; ++i) {
        sync->Enqueue(Peer("answering" + std::to_string(i), "", address(i).c_str()));
    }
    ASSERT_TRUE(Eventually([&] {
        return sync->WaitingCount() == 0 && sync->FetchingCount() == 0 &&
               everyone.Requests() == before + int{StoreSynchronizer::kMaxPeers};
    }));
    // A store already merged finds no room among addresses that answered
    // lately; one never merged takes the place of one that brought nothing.
    sync->Enqueue(Peer(StoreHash({{"k", "v"}}), "", "127.0.0.3"));
    EXPECT_TRUE(Eventually([&] { return sync->WaitingCount() == 0 && sync->FetchingCount() == 0; }));
    EXPECT_EQ(everyone.Requests(), before + int{StoreSynchronizer::kMaxPeers})
        << "room made for a store already merged";
    sync->Enqueue(Peer("second", "", "127.0.0.3"));
    EXPECT_TRUE(Eventually([&] { return everyone.Requests() == before + int{StoreSynchronizer::kMaxPeers} + 1; }))
        << "a store never merged was dropped for a full table";
    Advance(StoreSynchronizer::Timings{}.peerLifetime);
    sync->Enqueue(Peer("third", "", "127.0.0.4"));
    EXPECT_TRUE(Eventually([&] { return everyone.Requests() == before + int{StoreSynchronizer::kMaxPeers} + 2; }))
        << "quiet addresses never left";
    sync->Shutdown();
}

// Addresses whose first answer brought nothing (a refusal, or a prompt and
// proven but empty store) and which then trickle a large answer hold at most
// the share of those that bring nothing: a peer that answers is fetched at
// once, and so is a new member, never fetched from, whose store is new here.
// A trickle that has run long is cut when another address waits for its
// place, and waits behind the others.
TEST_F(SyncFixture, TricklingAddressesHoldUpNeitherAnsweringNorNewPeers)
{
    const std::string big = Http(R"({"entries": [{"key": "t", "value": ")" + std::string(1'000'000, 'x') + R"("}]})");
    const struct {
        const char* what;
        std::string first;
    } cases[] = {{"refused first", Http("{}", "403 Forbidden")}, {"an empty store first", Http(R"({"entries": []})")}};
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++run;
        log.Clear();
        std::atomic<int> round{0};
        const auto answering = RoundPeer(round);
        const int port = answering->Port();
        constexpr int kTricklers = 5;
        const auto trickler = [run](int i) { return "127.77." + std::to_string(run) + "." + std::to_string(10 + i); };
        std::vector<std::unique_ptr<CannedPeer>> tricklers;
        for (int i = 0; i < kTricklers; ++i) {
            auto asked = std::make_shared<std::atomic<int>>(0);
            tricklers.push_back(std::make_unique<CannedPeer>(
                [asked, &big, &c](const std::string&) { return ++*asked == 1 ? c.first : big; }, false,
                trickler(i).c_str(), port));
            tricklers.back()->Trickle(100, 50ms);
        }
        const auto requests = [&tricklers] {
            int count = 0;
            for (const auto& peer : tricklers) {
                count += peer->Requests();
            }
            return count;
        };
        auto sync = Make(port, FetchLimits{.connect = 60s, .progress = 120s, .total = 600s, .minBytesPerSecond = 1});
        UseTestClock(*sync);
        // A link measured fast: a trickle's bytes buy it no time.
        StoreSynchronizer::Timings fast;
        fast.slowestLinkTimePerByte = 0ns;
        sync->SetTimings(fast);
        sync->Enqueue(Peer("first", "", "127.0.0.2"));
        ASSERT_TRUE(Eventually([this] { return store->Get("round0").value == "v"; }));

        for (int i = 0; i < kTricklers; ++i) {
            sync->Enqueue(Peer("prime" + std::to_string(i), "", trickler(i).c_str()));
        }
        ASSERT_TRUE(Eventually([&] { return requests() == kTricklers && sync->FetchingCount() == 0; }));
        for (int i = 0; i < kTricklers; ++i) {
            sync->Enqueue(Peer("trickle" + std::to_string(i), "", trickler(i).c_str()));
        }
        // Their share, and the place kept for the store waiting longest.
        const int held = kTricklers + int{StoreSynchronizer::kUnprovenWorkers} + 1;
        ASSERT_TRUE(Eventually([&] { return requests() == held; }));
        round = 1;
        sync->Enqueue(Peer("second", "", "127.0.0.2"));
        EXPECT_TRUE(Eventually([this] { return store->Get("round1").value == "v"; }))
            << "the answering peer waited behind trickling addresses";
        EXPECT_FALSE(log.Contains("cut: it ran long while another peer waited"));

        // A member never fetched from, with a store new here: the trickle in
        // the kept place gives way to it once it has run a prompt fetch's
        // time, and no other trickle goes before it.
        CannedPeer newcomer(Http(R"({"entries": [{"key": "new)" + std::to_string(run) +
                                 R"(", "value": "v", "seconds_since_last_modify": 5}]})"),
                            false, ("127.77." + std::to_string(run) + ".3").c_str(), port);
        Advance(StoreSynchronizer::Timings{}.promptFetch);
        sync->Enqueue(Peer("newcomer", "", ("127.77." + std::to_string(run) + ".3").c_str()));
        EXPECT_TRUE(Eventually([&] { return store->Get("new" + std::to_string(run)).value == "v"; }))
            << "the new member waited behind trickling addresses";
        EXPECT_EQ(newcomer.Requests(), 1);
        EXPECT_LE(requests(), held + 1);

        // The tricklers still waiting find their place once a trickle ran long.
        Advance(StoreSynchronizer::Timings{}.longFetch);
        sync->Enqueue(Peer("trickle" + std::to_string(kTricklers - 1), "", trickler(kTricklers - 1).c_str()));
        EXPECT_TRUE(Eventually([&] { return log.Contains("cut: it ran long while another peer waited"); }))
            << "no trickle was cut";
        sync->Shutdown();
    }
}

// 512 addresses that each answered one fetch with a proven but empty store,
// kept alive by their datagrams, fill the table of addresses: a member's
// datagram announcing a store not merged here still finds a place, and when
// they announce stores again their fetches do not go before a member never
// fetched from.
TEST_F(SyncFixture, AddressesThatBringNothingNewCrowdOutNoNewStore)
{
    std::atomic<int> emptyAnswers{0};
    // The empty answers given before the second member's fetch: counted at
    // that fetch, not when a poll of the test sees its result.
    std::atomic<int> emptyBeforeMember3{-1};
    CannedPeer everyone(
        [&](const std::string& request) {
            const std::string host = HeaderOf(request, "Host");
            if (host.rfind("127.0.0.3:", 0) == 0) {
                int unset = -1;
                emptyBeforeMember3.compare_exchange_strong(unset, emptyAnswers.load());
            }
            for (const char* member : {"127.0.0.2", "127.0.0.3"}) {
                if (host.rfind(std::string(member) + ":", 0) == 0) {
                    return Http(R"({"entries": [{"key": ")" + std::string(member) +
                                R"(", "value": "v", "seconds_since_last_modify": 5}]})");
                }
            }
            ++emptyAnswers;
            return Http(R"({"entries": []})");
        },
        false, "0.0.0.0");
    auto sync = Make(everyone.Port());
    UseTestClock(*sync);
    const auto address = [](std::size_t i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); };
    for (std::size_t i = 0; i < StoreSynchronizer::kMaxPeers; ++i) {
        sync->Enqueue(Peer("empty" + std::to_string(i), "", address(i).c_str()));
    }
    ASSERT_TRUE(Eventually([&] {
        return sync->WaitingCount() == 0 && sync->FetchingCount() == 0 &&
               emptyAnswers == int{StoreSynchronizer::kMaxPeers};
    }));
    sync->Enqueue(Peer("member", "", "127.0.0.2"));
    EXPECT_TRUE(Eventually([this] { return store->Get("127.0.0.2").value == "v"; }))
        << "a member was dropped for a full table";

    // Each announces a store again, then a member never fetched from does.
    for (std::size_t i = 0; i < StoreSynchronizer::kMaxPeers; ++i) {
        sync->Enqueue(Peer("again" + std::to_string(i), "", address(i).c_str()));
    }
    const int before = emptyAnswers;
    sync->Enqueue(Peer("member3", "", "127.0.0.3"));
    ASSERT_TRUE(Eventually([this] { return store->Get("127.0.0.3").value == "v"; }))
        << "a member was dropped for a full table";
    EXPECT_LT(emptyBeforeMember3 - before, int{StoreSynchronizer::kMaxPeers} / 8)
        << "the new member waited behind addresses that brought nothing";
    sync->Shutdown();
}

// More addresses whose fetches fail than the table holds push each other out
// of it: one given up keeps its rest after the failure when it comes back, so
// each costs one fetch per rest, and a member never fetched from still goes
// first.
TEST_F(SyncFixture, FailingAddressesPushedOutOfAFullTableKeepTheirRest)
{
    std::atomic<int> failures{0};
    CannedPeer everyone(
        [&](const std::string& request) {
            if (HeaderOf(request, "Host").rfind("127.0.0.2:", 0) == 0) {
                return Http(R"({"entries": [{"key": "member", "value": "v", "seconds_since_last_modify": 5}]})");
            }
            ++failures;
            return Http("{}", "500 Internal Server Error");
        },
        false, "0.0.0.0");
    auto sync = Make(everyone.Port());
    UseTestClock(*sync);
    constexpr int kFailing = int{StoreSynchronizer::kMaxPeers} + 8;
    const auto address = [](int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); };
    const auto announce = [&](int from, int to, const std::string& round) {
        for (int i = from; i < to; ++i) {
            sync->Enqueue(Peer("failing" + std::to_string(i) + round, "", address(i).c_str()));
        }
    };
    const auto idleAfter = [&](int expected) {
        return Eventually([&] {
            return sync->WaitingCount() == 0 && sync->FetchingCount() == 0 && failures >= expected;
        });
    };
    announce(0, int{StoreSynchronizer::kMaxPeers}, "");
    ASSERT_TRUE(idleAfter(int{StoreSynchronizer::kMaxPeers}));
    announce(int{StoreSynchronizer::kMaxPeers}, kFailing, "");
    ASSERT_TRUE(idleAfter(kFailing));
    ASSERT_EQ(failures, kFailing);

    // Within their rest they announce new stores again and again, the
    // member among them.
    for (int round = 1; round <= 3; ++round) {
        announce(0, kFailing / 2, "/" + std::to_string(round));
        if (round == 2) {
            sync->Enqueue(Peer("member", "", "127.0.0.2"));
        }
        announce(kFailing / 2, kFailing, "/" + std::to_string(round));
        ASSERT_TRUE(idleAfter(kFailing));
    }
    EXPECT_EQ(store->Get("member").value, "v") << "the member was kept out";
    EXPECT_EQ(failures, kFailing) << "addresses pushed out of the table were fetched again within their rest";

    // Once the rest is over (half a pause more at most) each is asked once more.
    Advance(StoreSynchronizer::Timings{}.retryPause * 3 / 2);
    announce(0, kFailing, "/after");
    ASSERT_TRUE(idleAfter(kFailing + 1));
    EXPECT_LE(failures, 2 * kFailing);
    sync->Shutdown();
}

// Addresses that failed at one moment (hundreds heard at once, all answering
// 500) rest for drawn times, so they are not all asked again at one moment a
// pause later: a quarter pause on, some are asked again and some still rest;
// by half a pause on, each has been asked once more.
TEST_F(SyncFixture, RestsOfAddressesThatFailedTogetherEndApart)
{
    std::atomic<int> failures{0};
    CannedPeer everyone(
        [&](const std::string&) {
            ++failures;
            return Http("{}", "500 Internal Server Error");
        },
        false, "0.0.0.0");
    auto sync = Make(everyone.Port());
    UseTestClock(*sync);
    constexpr int kFailing = 64;
    const auto announceAll = [&](const std::string& round) {
        for (int i = 0; i < kFailing; ++i) {
            const std::string address = "127.1.0." + std::to_string(1 + i);
            sync->Enqueue(Peer("failing" + std::to_string(i) + round, "", address.c_str()));
        }
        return Eventually([&] { return sync->WaitingCount() == 0 && sync->FetchingCount() == 0; });
    };
    ASSERT_TRUE(announceAll(""));
    ASSERT_EQ(failures, kFailing);

    const auto pause = StoreSynchronizer::Timings{}.retryPause;
    Advance(pause + pause / 4);
    ASSERT_TRUE(announceAll("/1"));
    const int askedAgain = failures - kFailing;
    EXPECT_GT(askedAgain, 0) << "a rest ran longer than one and a half pauses";
    EXPECT_LT(askedAgain, kFailing) << "the rests of addresses that failed together ended together";
    Advance(pause / 4);
    ASSERT_TRUE(announceAll("/2"));
    EXPECT_EQ(failures, 2 * kFailing) << "each asked once more after its rest";
    sync->Shutdown();
}

// A member of the site whose fetches brought a store new here announces a
// newer one while addresses whose fetches brought nothing are back from
// their rest and hold their share of the fetches (two of them on answers
// that never come, sixty-four more waiting): the member is fetched before any
// of the waiting ones, also when its last fetch failed at once, and also when
// its only answer was the store it announced, taken in meanwhile from
// elsewhere (so it changed nothing here).
TEST_F(SyncFixture, AMembersNewStoreGoesBeforeAddressesThatBroughtNothing)
{
    const auto member = [](int round) {
        return Http(R"({"entries": [{"key": "member)" + std::to_string(round) +
                    R"(", "value": "v", "seconds_since_last_modify": 5}]})");
    };
    enum class Before { kLastFetchFailed, kAnsweredAStoreTakenMeanwhile };
    for (const Before before : {Before::kLastFetchFailed, Before::kAnsweredAStoreTakenMeanwhile}) {
        SCOPED_TRACE(before == Before::kLastFetchFailed ? "its last fetch failed"
                                                        : "its answer was a store taken in meanwhile");
        store = std::make_shared<Store>();
        const std::shared_ptr<Store> ours = store;
        std::atomic<int> round{1};
        std::atomic<bool> memberFails{false};
        std::atomic<bool> holding{false};
        std::atomic<int> failures{0};
        CannedPeer everyone(
            [&](const std::string& request) {
                const std::string host = HeaderOf(request, "Host");
                if (host.rfind("127.0.0.2:", 0) == 0) {
                    if (memberFails) {
                        return Http("{}", "500 Internal Server Error");
                    }
                    if (before == Before::kAnsweredAStoreTakenMeanwhile && round == 1) {
                        ours->Set("member1", "v");
                    }
                    return member(round);
                }
                if (host.rfind("127.1.9.", 0) == 0) {
                    return holding ? CannedPeer::kHold : Http("{}", "500 Internal Server Error");
                }
                ++failures;
                return Http("{}", "500 Internal Server Error");
            },
            false, "0.0.0.0");
        auto sync = Make(everyone.Port(), FetchLimits{.connect = 5s, .progress = 10s});
        UseTestClock(*sync);
        // Fetches in the order they begin, seen inside the synchroniser: the
        // order their requests reach the peer is the scheduler's.
        std::mutex begunMutex;
        std::vector<std::string> begun;
        sync->SetFetchObserver([&](const std::string& address) {
            const std::lock_guard lock(begunMutex);
            begun.push_back(address);
        });
        const auto begunSince = [&](std::size_t from) {
            const std::lock_guard lock(begunMutex);
            return std::vector<std::string>(begun.begin() + static_cast<std::ptrdiff_t>(from), begun.end());
        };
        const auto begunCount = [&] {
            const std::lock_guard lock(begunMutex);
            return begun.size();
        };
        const auto idle = [&] {
            return Eventually([&] { return sync->WaitingCount() == 0 && sync->FetchingCount() == 0; });
        };
        // The store the member announces first: the one it answers.
        Store announced;
        announced.Set("member1", "v");
        sync->Enqueue(Peer(announced.GetHash(), "", "127.0.0.2"));
        ASSERT_TRUE(idle());
        ASSERT_EQ(store->Get("member1").value, "v");
        if (before == Before::kLastFetchFailed) {
            memberFails = true;
            sync->Enqueue(Peer("member2", "", "127.0.0.2"));
            ASSERT_TRUE(idle());
            memberFails = false;
        }

        constexpr int kFailing = 64;
        const auto announceFailing = [&](const std::string& round) {
            for (int i = 0; i < kFailing; ++i) {
                const std::string address = "127.1.0." + std::to_string(1 + i);
                sync->Enqueue(Peer("failing" + std::to_string(i) + round, "", address.c_str()));
            }
        };
        const auto announceHolders = [&] {
            for (const char* address : {"127.1.9.1", "127.1.9.2"}) {
                sync->Enqueue(Peer(std::string("holder ") + address, "", address));
            }
        };
        announceFailing("");
        announceHolders();
        ASSERT_TRUE(idle());
        ASSERT_EQ(failures, kFailing);

        // All are back from their rest; two of them now hold their share.
        Advance(2 * StoreSynchronizer::Timings{}.retryPause);
        holding = true;
        announceHolders();
        ASSERT_TRUE(Eventually([&] { return sync->FetchingCount() == 2; }));
        announceFailing("/again");
        round = 3;
        // Counted once the member has announced: counted before, a failing
        // fetch could end and the next begin in between, while the member's
        // store was not yet known to wait.
        const std::size_t beforeAnnouncement = begunCount();
        sync->Enqueue(Peer("member3", "", "127.0.0.2"));
        const std::size_t atAnnouncement = begunCount();
        ASSERT_TRUE(Eventually([&] { return store->Get("member3").value == "v"; })) << "the member was never fetched";
        // The place kept for the store waiting longest goes to them every
        // other turn: one of them under way, at most, when the member
        // announces, and none of the turns after.
        const std::vector<std::string> since = begunSince(beforeAnnouncement);
        const auto memberBegun = std::find(since.begin(), since.end(), "127.0.0.2");
        ASSERT_NE(memberBegun, since.end());
        const auto beganAfter = std::distance(since.begin(), memberBegun) -
                                static_cast<std::ptrdiff_t>(atAnnouncement - beforeAnnouncement);
        EXPECT_LE(beganAfter, 1) << "the member's new store waited behind addresses whose fetches brought nothing";
        sync->Shutdown();
    }
}

// Sixteen addresses that bring a newer value of their own key on every fetch
// keep their standing and announce a new store after each; a member whose last
// answer brought nothing (its store had reached us by another road) announces
// a new store meanwhile. It waits behind one fetch of each address whose store
// was announced before it, at most, not for as long as they go on.
TEST_F(SyncFixture, AddressesThatKeepTheirStandingHoldUpNoMemberWhateverItsLastFetchBrought)
{
    constexpr int kInsiders = 16;
    std::array<std::atomic<int>, kInsiders> served{};
    std::atomic<int> insiderFetches{0};
    std::atomic<int> beforeMember{-1};
    std::atomic<int> memberRound{1};
    CannedPeer everyone(
        [&](const std::string& request) {
            const std::string host = HeaderOf(request, "Host");
            if (host.rfind("127.0.0.2:", 0) == 0) {
                if (memberRound == 2) {
                    int unset = -1;
                    beforeMember.compare_exchange_strong(unset, insiderFetches.load());
                }
                return Http(R"({"entries": [{"key": "member)" + std::to_string(memberRound == 1 ? 0 : 2) +
                            R"(", "value": "v", "seconds_since_last_modify": 5}]})");
            }
            if (host.rfind("127.1.9.", 0) != 0) {
                return Http("{}", "500 Internal Server Error");  // a request cut short
            }
            const int i = std::stoi(host.substr(std::string("127.1.9.").size())) - 1;
            const int round = ++served[static_cast<std::size_t>(i)];
            ++insiderFetches;
            // A newer value each time: a later time, or the same second
            // and a larger value.
            char value[16];
            std::snprintf(value, sizeof(value), "%08d", round);
            return Http(R"({"entries": [{"key": ")" + host.substr(0, host.find(':')) + R"(", "value": ")" + value +
                        R"(", "seconds_since_last_modify": 0}]})");
        },
        false, "0.0.0.0");
    auto sync = Make(everyone.Port());
    UseTestClock(*sync);
    const auto insider = [](int i) { return "127.1.9." + std::to_string(1 + i); };
    const auto idle = [&] { return Eventually([&] { return sync->WaitingCount() == 0 && sync->FetchingCount() == 0; }); };
    // The member's answer adds nothing: we hold its entry already.
    store->Set("member0", "v");
    sync->Enqueue(Peer("member store 1", "", "127.0.0.2"));
    ASSERT_TRUE(idle());
    ASSERT_EQ(store->Count(), 1U);
    // Each brings its first value, then a newer one at every fetch: the
    // store it announces names the fetches it answered, as a store of
    // theirs would.
    std::atomic<bool> done{false};
    std::atomic<bool> memberAnnounces{false};
    std::thread datagrams([&] {
        while (!done) {
            for (int i = 0; i < kInsiders; ++i) {
                sync->Enqueue(Peer("insider " + insider(i) + " after " + std::to_string(served[i].load()), "",
                                   insider(i).c_str()));
            }
            if (memberAnnounces) {
                sync->Enqueue(Peer("member store 2", "", "127.0.0.2"));
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    ASSERT_TRUE(Eventually([&] { return insiderFetches >= 4 * kInsiders; }));
    const int atAnnouncement = insiderFetches;
    memberRound = 2;
    memberAnnounces = true;
    const bool arrived = Eventually(
        [&] { return store->Get("member2").value == "v" || insiderFetches > atAnnouncement + 2000; });
    done = true;
    datagrams.join();
    EXPECT_TRUE(arrived && store->Get("member2").value == "v")
        << "the member's store waited while they went on (" << insiderFetches - atAnnouncement << " fetches of theirs)";
    // Each of them once with a store announced before the member's, and the
    // other places meanwhile.
    if (beforeMember >= 0) {
        EXPECT_LE(beforeMember - atAnnouncement, static_cast<int>(StoreSynchronizer::kFetchWorkers) * kInsiders);
    }
    sync->Shutdown();
}

// Standing is earned by what an address brings now: addresses that brought a
// new store once and then hold their fetches (4 or 16 of them, announcing
// stores of their own or the member's new one) keep neither the threads nor
// the member's store from a member that brought its stores promptly: its
// store, announced before their newest, takes the place kept for it.
TEST_F(SyncFixture, AddressesThatBroughtSomethingOnceAndNowHoldTheirFetchesHoldUpNoMember)
{
    for (const int insiders : {4, 16}) {
        for (const bool copyTheMembersHash : {false, true}) {
            SCOPED_TRACE(std::to_string(insiders) + (copyTheMembersHash ? " announcing the member's new store"
                                                                        : " announcing stores of their own"));
            store = std::make_shared<Store>();
            std::atomic<bool> holding{false};
            std::atomic<int> round{1};
            CannedPeer everyone(
                [&](const std::string& request) {
                    const std::string host = HeaderOf(request, "Host");
                    if (host.rfind("127.0.0.2:", 0) == 0) {
                        return Http(R"({"entries": [{"key": "member)" + std::to_string(round) +
                                    R"(", "value": "v", "seconds_since_last_modify": 5}]})");
                    }
                    if (holding) {
                        return CannedPeer::kHold;
                    }
                    return Http(R"({"entries": [{"key": ")" + host.substr(0, host.find(':')) +
                                R"(", "value": "v", "seconds_since_last_modify": 5}]})");
                },
                false, "0.0.0.0");
            auto sync = Make(everyone.Port(), FetchLimits{.connect = 5s, .progress = 120s});
            UseTestClock(*sync);
            const auto idle = [&] {
                return Eventually([&] { return sync->WaitingCount() == 0 && sync->FetchingCount() == 0; });
            };
            const auto insider = [](int i) { return "127.1.9." + std::to_string(1 + i); };
            // The member brings its store, then each of them a new entry once.
            sync->Enqueue(Peer("member store 1", "", "127.0.0.2"));
            ASSERT_TRUE(Eventually([&] { return store->Get("member1").value == "v"; }));
            ASSERT_TRUE(idle());
            Advance(1s);
            for (int i = 0; i < insiders; ++i) {
                sync->Enqueue(Peer("insider first " + insider(i), "", insider(i).c_str()));
            }
            ASSERT_TRUE(idle());
            ASSERT_EQ(store->Count(), static_cast<std::size_t>(insiders) + 1);

            // Now they hold every fetch of theirs.
            Advance(1s);
            holding = true;
            round = 2;
            for (int i = 0; i < insiders; ++i) {
                sync->Enqueue(Peer(copyTheMembersHash ? "member store 2" : "insider again " + insider(i), "",
                                   insider(i).c_str()));
            }
            // Every thread on their own stores, or one fetch of the
            // member's; the member announces its store, their next datagrams
            // stores of their own again, then 20 s pass.
            const std::size_t held = copyTheMembersHash ? 1 : StoreSynchronizer::kFetchWorkers;
            ASSERT_TRUE(Eventually([&] { return sync->FetchingCount() == held; }));
            sync->Enqueue(Peer("member store 2", "", "127.0.0.2"));
            for (int i = 0; i < insiders && !copyTheMembersHash; ++i) {
                sync->Enqueue(Peer("insider third " + insider(i), "", insider(i).c_str()));
            }
            // Where they announced the member's store, each that announced it
            // before the member and was not fetched since may hold that store
            // for one prompt fetch (the bound README gives): the clock moves
            // past one such fetch at a time, as many times as there are such
            // addresses, and the member repeats its datagram each time.
            const auto arrived = [&] { return store->Get("member2").value == "v"; };
            Advance(20s);
            sync->Enqueue(Peer("member store 2", "", "127.0.0.2"));
            for (int turn = 0; copyTheMembersHash && turn < insiders && !arrived(); ++turn) {
                for (int i = 0; i < 100 && !arrived(); ++i) {
                    std::this_thread::sleep_for(50ms);
                }
                Advance(11s);
                sync->Enqueue(Peer("member store 2", "", "127.0.0.2"));
            }
            EXPECT_TRUE(Eventually(arrived)) << "the member's new store waited behind the held fetches";
            sync->Shutdown();
        }
    }
}

// A store of 300 kB: 20 entries of 15,000 bytes, with its answer's body.
struct LargeStore {
    std::string value;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string body;
};

LargeStore StoreOf300kB()
{
    LargeStore store{std::string(15'000, 'x'), {}, R"({"entries": [)"};
    for (int i = 0; i < 20; ++i) {
        store.entries.emplace_back("k" + std::to_string(i), store.value);
        store.body += (i == 0 ? "" : ",") + std::string(R"({"key": "k)") + std::to_string(i) + R"(", "value": ")" +
                      store.value + R"(", "seconds_since_last_modify": 5})";
    }
    store.body += "]}";
    return store;
}

// Behind a slow link a store takes long to cross: a fetch that keeps the
// pace of the slowest link the site serves neither runs long nor has its
// store fetched from a second peer meanwhile, however long it takes.
TEST_F(SyncFixture, AFetchAtThePaceOfASlowLinkIsNeitherDoubledNorLong)
{
    const LargeStore large = StoreOf300kB();
    const std::string& value = large.value;
    const auto& entries = large.entries;
    const std::string& body = large.body;
    CannedPeer slow(Http(body), false, "127.77.6.2");
    slow.Trickle(4096, 100ms);  // 40 KB/s, slower than the fetch's share of 100 kbit/s times four
    CannedPeer other(Http(body), false, "127.77.6.3", slow.Port());
    auto sync = Make(slow.Port(), FetchLimits{.progress = 120s});
    UseTestClock(*sync);
    const std::string hash = StoreHash(entries);
    sync->Enqueue(Peer(hash, "", "127.77.6.2"));
    // A third of it crossed: its bytes take 32 s and more on that link.
    ASSERT_TRUE(Eventually([&] { return slow.Sent() >= 100'000; }));
    Advance(StoreSynchronizer::Timings{}.promptFetch + 1s);
    sync->Enqueue(Peer(hash, "", "127.77.6.3"));
    const auto arrived = [&] { return store->Get("k19").value == value; };
    ASSERT_TRUE(Eventually([&] { return arrived() || other.Requests() > 0; }));
    EXPECT_EQ(other.Requests(), 0) << "the store was fetched a second time while the first fetch kept pace";
    EXPECT_TRUE(Eventually(arrived));
    sync->Shutdown();
}

// A store fetched from its maker over a slow link, and taken meanwhile from a
// peer that already holds it (beside the queue here; in the queue once the
// first fetch has run long): the maker's fetch ends with the merge, having
// carried a small part of its answer, as no failure of the maker's and no
// measure of the link.
TEST_F(SyncFixture, AFetchOfAStoreThatCameFromAnotherPeerEnds)
{
    const LargeStore large = StoreOf300kB();
    const std::string& value = large.value;
    const auto& entries = large.entries;
    const std::string& body = large.body;
    const std::string answer = Http(body);
    CannedPeer maker(answer, false, "127.77.9.2");
    maker.Trickle(2000, 100ms);  // 20 kB/s: the whole answer takes 15 s
    // Its answer takes 30 ms of the fetch's clock: the link is measured fast.
    CannedPeer holder(
        [&](const std::string&) {
            Advance(30ms);
            return answer;
        },
        false, "127.77.9.3", maker.Port());
    auto sync = Make(maker.Port(), FetchLimits{.progress = 120s});
    UseTestClock(*sync);
    const std::string hash = StoreHash(entries);
    sync->Enqueue(Peer(hash, "", "127.77.9.2"));
    ASSERT_TRUE(Eventually([&] { return maker.Sent() >= 10'000; }));
    sync->SynchronizeStore(Peer(hash, "", "127.77.9.3"));
    ASSERT_EQ(store->Get("k19").value, value);
    const auto measured = sync->LinkTimePerByte();
    ASSERT_TRUE(Eventually([&] { return sync->FetchingCount() == 0; }));
    EXPECT_LT(maker.Sent(), answer.size() / 2) << "the maker's fetch went on after its store was here";
    EXPECT_TRUE(log.Contains("The fetch from 127.77.9.2 ends: its store came here from another peer"));
    EXPECT_FALSE(log.Contains("Could not synchronize store with 127.77.9.2"));
    EXPECT_EQ(sync->LinkTimePerByte(), measured);
    // The maker does not rest: its next store is fetched at once.
    maker.Trickle(0, 0ms);
    sync->Enqueue(Peer("next", "", "127.77.9.2"));
    ASSERT_TRUE(Eventually([&] { return sync->WaitingCount() == 0 && sync->FetchingCount() == 0; }));
    EXPECT_EQ(maker.Requests(), 2) << "the maker rested as after a failure";
    sync->Shutdown();
}

// A fetch held open as long as the test says: each Get to the held address
// waits for the test to let go, and a Get cut meanwhile throws then. Cut
// finds it under way until then, as the real client's does until its
// context has stopped.
class HeldExecutor : public IStoreSyncHttpRequestExecutor {
public:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        std::string held;
        std::set<std::string> running;
        std::set<std::string> cut;
        bool open = false;
        std::map<std::string, int> gets;
        std::function<FetchAnswer(const std::string& address)> answer;
    };
    explicit HeldExecutor(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    FetchAnswer Get(const std::string& address, int, const std::string&,
                    const std::map<std::string, std::string>&) override
    {
        std::unique_lock lock(gate_->mutex);
        ++gate_->gets[address];
        if (address == gate_->held) {
            gate_->running.insert(address);
            gate_->changed.notify_all();
            gate_->changed.wait(lock, [this] { return gate_->open; });
            gate_->running.erase(address);
            if (gate_->cut.erase(address) > 0) {
                throw std::runtime_error("cut");
            }
        }
        lock.unlock();
        return gate_->answer(address);
    }
    void Cancel() override
    {
        const std::lock_guard lock(gate_->mutex);
        gate_->open = true;
        gate_->changed.notify_all();
    }
    bool Cut(const std::string& address) override
    {
        const std::lock_guard lock(gate_->mutex);
        if (gate_->running.count(address) == 0) {
            return false;
        }
        gate_->cut.insert(address);
        return true;
    }

private:
    std::shared_ptr<Gate> gate_;
};

// A fetch ended because its store came from another peer is over, though
// its thread has not yet seen the cut: a datagram meanwhile neither cuts it
// again as running long (measuring the link with it) nor leaves its store to
// another member (which would stay marked into the peer's next fetch).
TEST_F(SyncFixture, AFetchEndedForAStoreHeldHereIsNotCutAgain)
{
    std::vector<std::pair<std::string, std::string>> entries;
    std::string body = R"({"entries": [)";
    for (int i = 0; i < 4; ++i) {
        entries.emplace_back("k" + std::to_string(i), std::string(5'000, 'x'));
        body += (i == 0 ? "" : ",") + std::string(R"({"key": "k)") + std::to_string(i) + R"(", "value": ")" +
                std::string(5'000, 'x') + R"(", "seconds_since_last_modify": 5})";
    }
    body += "]}";
    const std::string hash = StoreHash(entries);
    const struct {
        const char* name;
        std::chrono::milliseconds promptFetch;
        std::chrono::milliseconds ran;
        const char* secondCut;
    } cases[] = {
        {"run long in the fair place", 10s, 10s, "The fetch from 127.77.9.2 has run for"},
        {"left to another member", 600s, 20s, "The store of 127.77.9.2 comes slowly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store = std::make_shared<Store>();
        auto gate = std::make_shared<HeldExecutor::Gate>();
        gate->held = "127.77.9.2";
        gate->answer = [&](const std::string& address) {
            if (address == "127.77.9.3") {
                Advance(30ms);  // a fast link, measured so
                return FetchAnswer{200, body, {}};
            }
            return FetchAnswer{200, R"({"entries": []})", {}};
        };
        auto sync = std::make_unique<StoreSynchronizer>(store, std::make_unique<HeldExecutor>(gate), 9000);
        UseTestClock(*sync);
        StoreSynchronizer::Timings timings;
        timings.promptFetch = c.promptFetch;
        sync->SetTimings(timings);
        // This instrument is never the one to take a slow store.
        std::string local = "127.77.9.10";
        for (int i = 11; StoreSynchronizer::FirstToTake(hash, {"127.77.9.4", local}) == local; ++i) {
            local = "127.77.9." + std::to_string(i);
        }
        sync->SetLocalAddress([local](const std::string&) { return local; });
        sync->Enqueue(Peer(hash, "", "127.77.9.2"));
        ASSERT_TRUE(Eventually([&] {
            const std::lock_guard lock(gate->mutex);
            return gate->running.count("127.77.9.2") > 0;
        }));
        sync->SynchronizeStore(Peer(hash, "", "127.77.9.3"));
        ASSERT_EQ(store->Get("k3").value, std::string(5'000, 'x'));
        {
            const std::lock_guard lock(gate->mutex);
            ASSERT_EQ(gate->cut.count("127.77.9.2"), 1U) << "the fetch of a store held here was not ended";
        }
        const auto measured = sync->LinkTimePerByte();
        Advance(c.ran);
        sync->Enqueue(Peer("another", "", "127.77.9.4"));
        // Its peer's store changed meanwhile: that one is still fetched.
        sync->Enqueue(Peer("newer", "", "127.77.9.2"));
        {
            const std::lock_guard lock(gate->mutex);
            gate->open = true;
            gate->changed.notify_all();
        }
        ASSERT_TRUE(Eventually([&] { return sync->FetchingCount() == 0 && sync->WaitingCount() == 0; }));
        EXPECT_FALSE(log.Contains(c.secondCut)) << "a fetch already ended was cut again";
        EXPECT_EQ(sync->LinkTimePerByte(), measured);
        EXPECT_TRUE(log.Contains("The fetch from 127.77.9.2 ends: its store came here from another peer"));
        EXPECT_FALSE(log.Contains("Could not synchronize store with 127.77.9.2"));
        {
            const std::lock_guard lock(gate->mutex);
            EXPECT_EQ(gate->gets["127.77.9.2"], 2) << "the peer's newer store was not fetched";
        }
        sync->Shutdown();
        log.Clear();
    }
}

// An address of 127.77.x.x for this instrument, towards a slow maker, that
// is (drawn) or is not the one to take the store named by hash when member
// lacks it too.
std::string LocalAddress(const std::string& hash, const std::string& member, bool drawn)
{
    for (int i = 10;; ++i) {
        const std::string local = "127.77.12." + std::to_string(i);
        if ((StoreSynchronizer::FirstToTake(hash, {member, local}) == local) == drawn) {
            return local;
        }
    }
}

// Behind a link shared by many members' fetches, a slow maker's answer may
// bring no bytes for the client's time-out before a datagram has the rule
// of a store that comes slowly look at the fetch. A fetch that times out so,
// once it has run as long past its bytes' time as that rule asks (the
// maker's answer takes 20 s of the fetch's clock, then stalls), ends as that
// rule would have cut it. Here another member takes the store: the maker
// rests as one that left it, not as one that failed. It is not asked for
// that store again (a maker that had answered before was asked again after
// two seconds, over its slow link), the store comes from the member that has
// it, and the maker's next store is fetched at once (one that never answered
// rested a minute and more).
TEST_F(SyncFixture, AFetchThatTimesOutWhileAStoreComesSlowlyIsLeftToTheMemberThatTakesIt)
{
    const LargeStore large = StoreOf300kB();
    const std::string hash = StoreHash(large.entries);
    const std::string answer = Http(large.body);
    for (const bool answeredBefore : {false, true}) {
        SCOPED_TRACE(answeredBefore ? "the maker answered before" : "the maker never answered");
        store = std::make_shared<Store>();
        log.Clear();
        std::atomic<int> stage{0};
        CannedPeer maker(
            [&](const std::string&) {
                if (stage == 1) {
                    Advance(20s);
                    return answer;
                }
                return Http(R"({"entries": [{"key": "m)" + std::to_string(stage.load()) +
                            R"(", "value": "v", "seconds_since_last_modify": 5}]})");
            },
            false, "127.77.10.2");
        CannedPeer member(answer, false, "127.77.10.4", maker.Port());
        auto sync = Make(maker.Port(), FetchLimits{.progress = 5s});
        UseTestClock(*sync);
        sync->SetLocalAddress([&hash](const std::string&) { return LocalAddress(hash, "127.77.10.4", false); });
        if (answeredBefore) {
            sync->Enqueue(Peer("first", "", "127.77.10.2"));
            ASSERT_TRUE(Eventually([&] { return !store->Get("m0").value.empty() && sync->FetchingCount() == 0; }));
        }
        const int before = maker.Requests();
        // The member lacks the store too.
        sync->Enqueue(Peer(store->GetHash(), "", "127.77.10.4"));
        stage = 1;
        maker.Trickle(1000, 10ms);
        maker.StallAfter(3000);
        sync->Enqueue(Peer(hash, "", "127.77.10.2"));
        ASSERT_TRUE(Eventually([&] { return maker.Requests() == before + 1 && sync->FetchingCount() == 0; }));
        EXPECT_TRUE(log.Contains("and its fetch timed out; 127.77.10.4 of the 2 members that lack it takes it: "
                                 "127.77.10.2 rests 10 s"));
        EXPECT_FALSE(log.Contains("Could not synchronize store with 127.77.10.2"));
        stage = 2;
        maker.StallAfter(0);
        maker.Trickle(0, 0ms);
        // The maker announces the store again past a failure's short rest;
        // then the member that took it announces it.
        Advance(3s);
        sync->Enqueue(Peer(hash, "", "127.77.10.2"));
        sync->Enqueue(Peer(hash, "", "127.77.10.4"));
        ASSERT_TRUE(Eventually([&] { return sync->WaitingCount() == 0 && sync->FetchingCount() == 0; }));
        EXPECT_TRUE(store->Get("k19").value == large.value) << "the store was not taken";
        EXPECT_EQ(maker.Requests(), before + 1) << "the slow maker was asked for the store again";
        sync->Enqueue(Peer("newer", "", "127.77.10.2"));
        ASSERT_TRUE(Eventually([&] { return sync->WaitingCount() == 0 && sync->FetchingCount() == 0; }));
        EXPECT_EQ(maker.Requests(), before + 2) << "the maker's next store waited as after a failure";
        EXPECT_FALSE(store->Get("m2").value.empty());
        sync->Shutdown();
    }
}

// The member drawn to take a slow maker's store, whose fetch of it timed out
// so, asks the maker again at once (not after a failure's rest, a minute and
// more for a maker that never answered) and takes the store.
TEST_F(SyncFixture, TheMemberDrawnToTakeASlowStoreAsksAgainAtOnceWhenItsFetchTimesOut)
{
    const LargeStore large = StoreOf300kB();
    const std::string hash = StoreHash(large.entries);
    const std::string answer = Http(large.body);
    std::atomic<bool> first{true};
    CannedPeer maker(
        [&](const std::string&) {
            if (first.exchange(false)) {
                Advance(20s);
            }
            return answer;
        },
        false, "127.77.11.2");
    auto sync = Make(maker.Port(), FetchLimits{.progress = 5s});
    UseTestClock(*sync);
    sync->SetLocalAddress([&hash](const std::string&) { return LocalAddress(hash, "127.77.11.4", true); });
    sync->Enqueue(Peer(store->GetHash(), "", "127.77.11.4"));
    maker.Trickle(1000, 10ms);
    maker.StallAfter(3000);
    sync->Enqueue(Peer(hash, "", "127.77.11.2"));
    ASSERT_TRUE(Eventually([&] { return maker.Requests() == 1 && sync->FetchingCount() == 0; }));
    EXPECT_TRUE(log.Contains("and its fetch timed out: this instrument takes it, 127.77.11.2 is asked again at once"));
    maker.StallAfter(0);
    maker.Trickle(0, 0ms);
    sync->Enqueue(Peer(hash, "", "127.77.11.2"));
    ASSERT_TRUE(Eventually([&] { return sync->WaitingCount() == 0 && sync->FetchingCount() == 0; }));
    EXPECT_EQ(maker.Requests(), 2) << "the member to take the store rested as after a failure";
    EXPECT_TRUE(store->Get("k19").value == large.value) << "the store was not taken";
    EXPECT_FALSE(log.Contains("Could not synchronize store with 127.77.11.2"));
    sync->Shutdown();
}

// A maker that stalls every answer (a hung one that still announces its
// store), after some bytes or none at all, has the first time-out of a store
// pass as a slow link's, on the member drawn (asked again at once) and on the
// others (left to the member drawn, then asked again after that rest); the
// second time-out of that store is a failure, and the maker then rests as one
// that never answered.
TEST_F(SyncFixture, AMakerThatStallsAgainFailsAtItsSecondTimeOut)
{
    const LargeStore large = StoreOf300kB();
    const std::string hash = StoreHash(large.entries);
    const std::string answer = Http(large.body);
    for (const auto& [drawn, silent] : {std::pair{true, false}, std::pair{false, false}, std::pair{false, true}}) {
        SCOPED_TRACE(std::string(drawn ? "this instrument is drawn" : "another member is drawn") +
                     (silent ? ", the maker sends nothing" : ""));
        store = std::make_shared<Store>();
        log.Clear();
        CannedPeer maker(
            [&, silent = silent](const std::string&) {
                Advance(20s);
                return silent ? CannedPeer::kHold : answer;
            },
            false, "127.77.14.2");
        maker.Trickle(1000, 10ms);
        maker.StallAfter(3000);
        auto sync = Make(maker.Port(), FetchLimits{.progress = 5s});
        UseTestClock(*sync);
        sync->SetLocalAddress(
            [&hash, drawn = drawn](const std::string&) { return LocalAddress(hash, "127.77.14.4", drawn); });
        sync->Enqueue(Peer(store->GetHash(), "", "127.77.14.4"));
        sync->Enqueue(Peer(hash, "", "127.77.14.2"));
        ASSERT_TRUE(Eventually([&] { return maker.Requests() == 1 && sync->FetchingCount() == 0; }));
        EXPECT_TRUE(log.Contains(drawn ? "this instrument takes it, 127.77.14.2 is asked again at once"
                                       : "127.77.14.4 of the 2 members that lack it takes it: 127.77.14.2 rests"));
        EXPECT_FALSE(log.Contains("Could not synchronize store with 127.77.14.2"));
        if (!drawn) {
            Advance(60s);  // past the rest of the member that left the store
        }
        sync->Enqueue(Peer(store->GetHash(), "", "127.77.14.4"));
        sync->Enqueue(Peer(hash, "", "127.77.14.2"));
        ASSERT_TRUE(Eventually([&] { return maker.Requests() == 2 && sync->FetchingCount() == 0; }));
        EXPECT_TRUE(log.Contains("Could not synchronize store with 127.77.14.2"));
        // It rests now: its next datagram is not taken.
        sync->Enqueue(Peer(hash, "", "127.77.14.2"));
        EXPECT_EQ(sync->WaitingCount(), 0u);
        sync->Shutdown();
        EXPECT_EQ(maker.Requests(), 2);
    }
}

// While a slow maker's store comes, the maker's own datagrams may be lost on
// its link, and the members that lack its store announce ours: such a
// datagram has the fetch looked at too, and it is left to the member that
// takes the store.
TEST_F(SyncFixture, AMembersDatagramAnnouncingOurStoreHasASlowStoresFetchLeft)
{
    const LargeStore large = StoreOf300kB();
    const std::string hash = StoreHash(large.entries);
    const std::string answer = Http(large.body);
    CannedPeer maker(answer, false, "127.77.13.2");
    maker.Trickle(1000, 100ms);  // 10 kB/s: the whole answer takes 30 s
    auto sync = Make(maker.Port(), FetchLimits{.progress = 120s});
    UseTestClock(*sync);
    sync->SetLocalAddress([&hash](const std::string&) { return LocalAddress(hash, "127.77.13.4", false); });
    sync->Enqueue(Peer(store->GetHash(), "", "127.77.13.4"));
    sync->Enqueue(Peer(hash, "", "127.77.13.2"));
    ASSERT_TRUE(Eventually([&] { return maker.Sent() >= 3000; }));
    // A minute of the fetch's clock: far past what its bytes take, even on
    // a machine so busy that most of the store came meanwhile.
    Advance(60s);
    sync->Enqueue(Peer(store->GetHash(), "", "127.77.13.4"));
    EXPECT_TRUE(log.Contains("and 127.77.13.4 of the 2 members that lack it takes it: fetch cut, 127.77.13.2 rests"));
    ASSERT_TRUE(Eventually([&] { return sync->FetchingCount() == 0; }));
    EXPECT_LT(maker.Sent(), answer.size() / 2) << "the slow store's fetch went on";
    sync->Shutdown();
}

// The link's measure is the link as it is now. An answer at full speed
// measures it fast; over the link slowed since, the fetches run long, and
// the first one cut lowers the measure with the bytes that came before the
// cut; an answer at full speed again measures it fast again.
TEST_F(SyncFixture, TheLinksMeasureFollowsTheLinkAndACutFetchLowersIt)
{
    // A store of 300 kB.
    const auto storeOf = [](const std::string& key) {
        std::string body = R"({"entries": [)";
        for (int i = 0; i < 20; ++i) {
            body += (i == 0 ? "" : ",") + std::string(R"({"key": ")") + key + std::to_string(i) + R"(", "value": ")" +
                    std::string(15'000, 'x') + R"(", "seconds_since_last_modify": 5})";
        }
        return Http(body + "]}");
    };
    // Its answer takes 30 ms of the fetch's clock: 10 MB/s.
    std::atomic<int> round{0};
    CannedPeer fast(
        [&](const std::string&) {
            Advance(30ms);
            return storeOf("fast" + std::to_string(round.load()));
        },
        false, "127.77.8.2");
    auto sync = Make(fast.Port(), FetchLimits{.progress = 120s});
    UseTestClock(*sync);
    // A slowest link far slower than any measure here, so none is capped.
    StoreSynchronizer::Timings timings;
    timings.slowestLinkTimePerByte = 10ms;
    sync->SetTimings(timings);
    EXPECT_EQ(sync->LinkTimePerByte(), 10ms) << "unmeasured";
    sync->Enqueue(Peer("fast0", "", "127.77.8.2"));
    // The fetch is measured once it is over, after its merge.
    ASSERT_TRUE(Eventually([&] { return !store->Get("fast019").value.empty() && sync->FetchingCount() == 0; }));
    const auto measuredFast = sync->LinkTimePerByte();
    EXPECT_GT(measuredFast, 50ns);
    EXPECT_LT(measuredFast, 150ns);

    // The link slows: four members' stores come at 40 kB/s each; one of them
    // waits for a place while the others run.
    std::vector<std::unique_ptr<CannedPeer>> slow;
    std::size_t body = storeOf("s3").size();
    for (int i = 3; i < 7; ++i) {
        const std::string address = "127.77.8." + std::to_string(i);
        slow.push_back(std::make_unique<CannedPeer>(storeOf("s" + std::to_string(i)), false, address.c_str(),
                                                    fast.Port()));
        slow.back()->Trickle(4096, 100ms);
        sync->Enqueue(Peer("s" + std::to_string(i), "", address.c_str()));
    }
    const auto sent = [&slow] {
        std::size_t all = 0;
        for (const auto& peer : slow) {
            all += peer->Sent();
        }
        return all;
    };
    ASSERT_TRUE(Eventually([&] { return sync->WaitingCount() >= 1 && sent() >= 40'000; }));
    EXPECT_EQ(sync->LinkTimePerByte(), measuredFast) << "a fetch under way measures nothing yet";
    // Half a minute later by the fetch's clock they have run long: one is
    // cut, and what it had received measures the link as it is now.
    Advance(StoreSynchronizer::Timings{}.longFetch + 1s);
    sync->Enqueue(Peer("s6", "", "127.77.8.6"));
    ASSERT_TRUE(Eventually([&] { return log.Contains("cut: it ran long while another peer waited"); }));
    const auto measuredCut = sync->LinkTimePerByte();
    const auto tookAtLeast = StoreSynchronizer::Timings{}.longFetch + 1s;
    EXPECT_GE(measuredCut, std::chrono::duration_cast<std::chrono::nanoseconds>(tookAtLeast) /
                               static_cast<std::int64_t>(body))
        << "the cut fetch measured the link no slower than all of a store in that time";
    EXPECT_LE(measuredCut, std::chrono::duration_cast<std::chrono::nanoseconds>(tookAtLeast + 1s) /
                               static_cast<std::int64_t>(StoreSynchronizer::kLinkMeasureBytes));

    // Once the slow fetches are over, the link is fast again.
    ASSERT_TRUE(Eventually([&] { return sync->FetchingCount() == 0; }));
    round = 1;
    sync->Enqueue(Peer("fast1", "", "127.77.8.2"));
    ASSERT_TRUE(Eventually([&] { return !store->Get("fast119").value.empty() && sync->FetchingCount() == 0; }));
    EXPECT_EQ(sync->LinkTimePerByte(), measuredFast);
    sync->Shutdown();
}

// Two network namespaces joined by a veth pair whose answers (B to A) pass a
// token bucket: fast, or at the slowest link a site serves.
struct ShapedLink {
    std::string a, b, va, vb;
    bool ok = false;
    ShapedLink()
    {
        const std::string id = std::to_string(getpid());
        a = "kshape-a-" + id;
        b = "kshape-b-" + id;
        va = "ksa" + id;
        vb = "ksb" + id;
        std::string setup = "set -e; ip netns add " + a + "; ip netns add " + b + "; ip link add " + va +
                            " type veth peer name " + vb + "; ip link set " + va + " netns " + a + "; ip link set " +
                            vb + " netns " + b + "; ip -n " + a + " addr add 10.96.0.1/24 dev " + va + "; ip -n " + b +
                            " link set " + vb + " up; ip -n " + a + " link set " + va + " up; ip -n " + a +
                            " link set lo up; ip -n " + b + " link set lo up";
        for (int i = 2; i < 7; ++i) {
            setup += "; ip -n " + b + " addr add 10.96.0." + std::to_string(i) + "/24 dev " + vb;
        }
        ok = geteuid() == 0 && std::system(("(" + setup + ") >/dev/null 2>&1").c_str()) == 0 && Shape("100mbit");
    }
    ~ShapedLink() { std::system(("ip netns del " + a + " 2>/dev/null; ip netns del " + b + " 2>/dev/null").c_str()); }
    bool Shape(const std::string& rate)
    {
        return std::system(("tc -n " + b + " qdisc replace dev " + vb + " root tbf rate " + rate +
                            " burst 4kb latency 500ms >/dev/null 2>&1")
                               .c_str()) == 0;
    }
    // Moves the calling thread (and the threads it starts) into a namespace;
    // "" moves it back where it was.
    bool Enter(const std::string& name)
    {
        if (home < 0) {
            home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        }
        const int fd = name.empty() ? dup(home) : open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) {
            close(fd);
        }
        return entered;
    }
    int home = -1;
};

// A link measured fast that slows to the slowest link a site serves, while
// five members' stores wait to cross it: every store arrives, though the
// fetches run long and some are cut; sped up again, the link is measured fast.
TEST_F(SyncFixture, OverALinkThatSlowsAfterFastChangesEveryStoreArrives)
{
    ShapedLink link;
    if (!link.ok) {
        GTEST_SKIP() << "needs root, network namespaces and tc";
    }
    // Each member's store: 60 kB, and a key of each round so far.
    constexpr int kMembers = 5;
    std::atomic<int> round{0};
    const auto storeOf = [&round](int member) {
        std::string body = R"({"entries": [{"key": "bulk)" + std::to_string(member) + R"(", "value": ")" +
                           std::string(60'000, 'x') + R"(", "seconds_since_last_modify": 5})";
        for (int r = 0; r <= round.load(); ++r) {
            body += R"(, {"key": "m)" + std::to_string(member) + "r" + std::to_string(r) +
                    R"(", "value": "v", "seconds_since_last_modify": 5})";
        }
        return Http(body + "]}");
    };
    const auto address = [](int member) { return "10.96.0." + std::to_string(member + 2); };
    // The members listen in B; this thread, and the fetching threads it
    // starts, work in A until the test ends.
    struct Home {
        ShapedLink& link;
        ~Home() { link.Enter(""); }
    } home{link};
    ASSERT_TRUE(link.Enter(link.b));
    std::vector<std::unique_ptr<CannedPeer>> members;
    for (int i = 0; i < kMembers; ++i) {
        members.push_back(std::make_unique<CannedPeer>([&storeOf, i](const std::string&) { return storeOf(i); }, false,
                                                       address(i).c_str(), 9000));
    }
    ASSERT_TRUE(link.Enter(link.a));
    auto sync = Make(9000, FetchLimits{.progress = 60s});
    // A fetch is prompt within 2 s and long after 4: the stores here are a
    // twelfth of a site's of 1,000 users, and each takes longer than a long
    // fetch to cross the slowed link alone.
    StoreSynchronizer::Timings timings;
    timings.promptFetch = 2s;
    timings.longFetch = 4s;
    sync->SetTimings(timings);
    const auto takeRound = [&](int r, std::chrono::seconds within) {
        round = r;
        const auto all = [&] {
            for (int i = 0; i < kMembers; ++i) {
                if (store->Get("m" + std::to_string(i) + "r" + std::to_string(r)).value.empty()) {
                    return false;
                }
            }
            return true;
        };
        // Each member announces its store every second, as its datagrams do.
        const auto start = std::chrono::steady_clock::now();
        while (!all() && std::chrono::steady_clock::now() - start < within) {
            for (int i = 0; i < kMembers; ++i) {
                sync->Enqueue(Peer("m" + std::to_string(i) + "r" + std::to_string(r), "", address(i).c_str()));
            }
            std::this_thread::sleep_for(1s);
        }
        return all();
    };
    // Two changes at full speed: the link is measured fast.
    ASSERT_TRUE(takeRound(0, 120s));
    ASSERT_TRUE(takeRound(1, 120s));
    ASSERT_TRUE(Eventually([&] { return sync->FetchingCount() == 0; }));
    // The measure is what the last fetch took, the machine's own time in it:
    // on a busy machine a fast link measures slower than it is, but below the
    // slowest link a site serves, which is what it is taken for until then.
    EXPECT_LT(sync->LinkTimePerByte(), StoreSynchronizer::Timings{}.slowestLinkTimePerByte)
        << "a link faster than the slowest a site serves is measured so";
    // The link slows to 100 kbit/s: 300 kB of stores take 25 s and more to
    // cross it, each fetch longer than a long one. Measured fast, every
    // fetch over it would be cut while another store waits, for ever.
    ASSERT_TRUE(link.Shape("100kbit"));
    log.Clear();
    EXPECT_TRUE(takeRound(2, 240s)) << "a store never crossed the slowed link";
    ASSERT_TRUE(Eventually([&] { return sync->FetchingCount() == 0; }));
    EXPECT_EQ(sync->LinkTimePerByte(), StoreSynchronizer::Timings{}.slowestLinkTimePerByte)
        << "the link slower than the slowest a site serves is taken as that one";
    // Fast again: measured fast by the next answers.
    ASSERT_TRUE(link.Shape("100mbit"));
    ASSERT_TRUE(takeRound(3, 120s));
    EXPECT_TRUE(Eventually([&] { return sync->FetchingCount() == 0; }));
    ASSERT_TRUE(takeRound(4, 120s));
    ASSERT_TRUE(Eventually([&] { return sync->FetchingCount() == 0; }));
    EXPECT_LT(sync->LinkTimePerByte(), StoreSynchronizer::Timings{}.slowestLinkTimePerByte)
        << "the measure follows the link: sped up again, it falls from the slowest";
    sync->Shutdown();
    members.clear();
}

// Every member draws the same one to take a store, whatever order it knows
// the others in, and another one for other stores.
TEST(FirstToTakeTest, EveryMemberDrawsTheSameOneAndStoresSpreadOverThem)
{
    const std::vector<std::string> members{"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"};
    std::set<std::string> drawn;
    for (int i = 0; i < 40; ++i) {
        const std::string hash = StoreHash({{"k", std::to_string(i)}});
        const std::string first = StoreSynchronizer::FirstToTake(hash, members);
        EXPECT_NE(std::find(members.begin(), members.end(), first), members.end());
        std::vector<std::string> shuffled(members.rbegin(), members.rend());
        std::rotate(shuffled.begin(), shuffled.begin() + i % 5, shuffled.end());
        EXPECT_EQ(StoreSynchronizer::FirstToTake(hash, shuffled), first) << "another order drew another member";
        drawn.insert(first);
    }
    EXPECT_EQ(drawn.size(), members.size()) << "some members never take a store";
    EXPECT_EQ(StoreSynchronizer::FirstToTake("h", {}), "");
}

// What a link has carried: the bytes its token bucket sent.
std::size_t LinkSent(const ShapedLink& link)
{
    FILE* pipe = popen(("tc -s -n " + link.b + " qdisc show dev " + link.vb + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return 0;
    }
    std::string text;
    std::array<char, 512> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        text += buffer.data();
    }
    pclose(pipe);
    const auto at = text.find("Sent ");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + 5));
}

// A change made on a member behind a slow link, where four members lack it:
// they do not all take it over that link at once. One of them takes it, the
// others from whichever has it, so the link carries the store about once
// (before: once for each member, which at a site of 16 took longer than the
// site's bound). At full speed every member takes it from the maker as before.
TEST_F(SyncFixture, AStoreMadeBehindASlowLinkCrossesItAboutOnce)
{
    ShapedLink link;
    if (!link.ok) {
        GTEST_SKIP() << "needs root, network namespaces and tc";
    }
    constexpr int kMembers = 4;
    const auto member = [](int i) { return "10.96.0." + std::to_string(11 + i); };
    for (int i = 0; i < kMembers; ++i) {
        ASSERT_EQ(std::system(("ip -n " + link.a + " addr add " + member(i) + "/24 dev " + link.va).c_str()), 0);
    }
    // The maker's store: 120 kB, and a key of each round so far, each changed
    // at one time that its answers give.
    constexpr std::int64_t kChanged = 1'700'000'000;
    std::atomic<int> round{0};
    const auto makersEntries = [&round] {
        std::vector<std::pair<std::string, std::string>> entries{{"bulk0", std::string(60'000, 'x')},
                                                                 {"bulk1", std::string(60'000, 'y')}};
        for (int r = 0; r <= round.load(); ++r) {
            entries.emplace_back("r" + std::to_string(r), "v");
        }
        return entries;
    };
    const auto makersHash = [&] {
        Store held;
        for (const auto& [key, value] : makersEntries()) {
            held.Set(key, value, kChanged);
        }
        return held.GetHash();
    };
    const auto answerOf = [](const Store& held) {
        const auto elements = held.GetAllElements();
        const std::int64_t reference = StoreElementsDto::ReferenceTime(elements, kChanged + 5);
        return Http(StoreAnswerText(StoreElementsDto::FromStoreElements(elements, reference)), "200 OK",
                    "X-Mesh-Time: " + std::to_string(reference) + "\r\n");
    };
    struct Home {
        ShapedLink& link;
        ~Home() { link.Enter(""); }
    } home{link};
    ASSERT_TRUE(link.Enter(link.b));
    CannedPeer maker(
        [&](const std::string&) {
            Store held;
            for (const auto& [key, value] : makersEntries()) {
                held.Set(key, value, kChanged);
            }
            return answerOf(held);
        },
        false, "10.96.0.2", 9000);
    maker.AnswerAtOnce();
    // The members, each answering with its own store, in A.
    ASSERT_TRUE(link.Enter(link.a));
    std::vector<std::shared_ptr<Store>> stores;
    std::vector<std::unique_ptr<CannedPeer>> answering;
    std::vector<std::unique_ptr<StoreSynchronizer>> members;
    for (int i = 0; i < kMembers; ++i) {
        stores.push_back(std::make_shared<Store>());
        answering.push_back(std::make_unique<CannedPeer>(
            [&answerOf, held = stores.back()](const std::string&) { return answerOf(*held); }, false,
            member(i).c_str(), 9000));
        answering.back()->AnswerAtOnce();
        members.push_back(std::make_unique<StoreSynchronizer>(
            stores.back(), std::make_unique<StoreSyncHttpRequestExecutor>(FetchLimits{.progress = 60s}), 9000));
        members.back()->SetLocalAddress([address = member(i)](const std::string&) { return address; });
        StoreSynchronizer::Timings timings;
        timings.shareSlowStore = 2s;
        members.back()->SetTimings(timings);
    }
    // Every member hears the maker and the others twice a second.
    const auto takeRound = [&](int r, std::chrono::seconds within) {
        round = r;
        const auto all = [&] {
            return std::all_of(stores.begin(), stores.end(),
                               [r](const auto& held) { return !held->Get("r" + std::to_string(r)).value.empty(); });
        };
        const auto start = std::chrono::steady_clock::now();
        while (!all() && std::chrono::steady_clock::now() - start < within) {
            const std::string made = makersHash();
            for (int i = 0; i < kMembers; ++i) {
                members[i]->Enqueue(Peer(made, "", "10.96.0.2"));
                for (int j = 0; j < kMembers; ++j) {
                    if (j != i) {
                        members[i]->Enqueue(Peer(stores[j]->GetHash(), "", member(j).c_str()));
                    }
                }
            }
            std::this_thread::sleep_for(500ms);
        }
        return all();
    };
    // Two changes at full speed: every member takes them from the maker.
    ASSERT_TRUE(takeRound(0, 60s));
    ASSERT_TRUE(takeRound(1, 60s));
    const std::size_t store = answerOf(*stores[0]).size();
    ASSERT_GT(store, 120'000U);
    // The maker's link slows to 100 kbit/s: its store alone crosses it in
    // ten seconds, four times in forty. What crossed before a fetch was left
    // to another member, with the TCP segments' own bytes and those sent
    // again, stays under three quarters of a store.
    ASSERT_TRUE(link.Shape("100kbit"));
    const std::size_t before = LinkSent(link);
    log.Clear();
    EXPECT_TRUE(takeRound(2, 90s)) << "a member never took the change";
    const std::size_t carried = LinkSent(link) - before;
    EXPECT_LT(carried, store * 7 / 4) << "the slow link carried the store " << static_cast<double>(carried) / store
                                      << " times";
    EXPECT_TRUE(log.Contains("members that lack it takes it: fetch cut"));
    for (auto& sync : members) {
        sync->Shutdown();
    }
    answering.clear();
}

// A new store is fetched once, not from every peer that holds it, and a peer
// that answered before is asked again soon after a fetch cut off by the wait.
TEST_F(SyncFixture, ANewStoreIsFetchedOnceAndAnAnsweringPeerIsAskedAgainSoon)
{
    store->Set("ours", "x");
    const std::string body = R"({"entries": [{"key": "k", "value": "v", "seconds_since_last_modify": 5}]})";
    CannedPeer first(Http(body), false, "127.77.3.2");
    first.PauseMidway(500ms);
    std::vector<std::unique_ptr<CannedPeer>> others;
    for (int i = 3; i < 7; ++i) {
        others.push_back(std::make_unique<CannedPeer>(Http(body), false, ("127.77.3." + std::to_string(i)).c_str(),
                                                      first.Port()));
        others.back()->PauseMidway(500ms);
    }
    auto sync = Make(first.Port(), FetchLimits{.progress = 20s});
    for (int i = 2; i < 7; ++i) {
        sync->Enqueue(Peer(StoreHash({{"k", "v"}}), "", ("127.77.3." + std::to_string(i)).c_str()));
    }
    ASSERT_TRUE(Eventually([&] { return sync->WaitingCount() == 0 && sync->FetchingCount() == 0; }));
    int requests = first.Requests();
    for (const auto& peer : others) {
        requests += peer->Requests();
    }
    EXPECT_EQ(requests, 1) << "one store fetched from several peers";
    EXPECT_EQ(store->Get("k").value, "v");
    sync->Shutdown();

    // A peer that answered is cut off once by the wait for the next bytes.
    auto again = Make(first.Port(), FetchLimits{.progress = 300ms});
    UseTestClock(*again);
    first.PauseMidway(0ms);
    again->SynchronizeStore(Peer("one", "", "127.77.3.2"));
    first.PauseMidway(1500ms);
    log.Clear();
    again->SynchronizeStore(Peer("two", "", "127.77.3.2"));
    ASSERT_TRUE(log.Contains("Exception: answer: timed out"));
    first.PauseMidway(0ms);
    ASSERT_TRUE(Eventually([&first] { return first.Served() == first.Requests(); }));
    const int before = first.Requests();
    again->SynchronizeStore(Peer("three", "", "127.77.3.2"));
    EXPECT_EQ(first.Requests(), before) << "asked again at once";
    Advance(StoreSynchronizer::Timings{}.retrySoon);
    again->SynchronizeStore(Peer("four", "", "127.77.3.2"));
    EXPECT_EQ(first.Requests(), before + 1) << "a peer that answered rested as long as one that never did";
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

    // A peer of the site checks the request and signs its answer; its clock
    // is 100 s ahead of the ages' origin.
    const auto ourAddress = [](std::string_view address) { return address == "127.0.0.1"; };
    CannedPeer peer([&](const std::string& request) {
        const std::string nonce = HeaderOf(request, "X-Mesh-Nonce");
        if (theirs.CheckFetch(HeaderOf(request, "X-Mesh-Challenge"), nonce, HeaderOf(request, "X-Mesh-Auth"),
                              "127.0.0.1", "127.0.0.1", ourAddress) != MeshAuth::FetchCheck::kAccepted) {
            return Http("{}", "403 Forbidden");
        }
        return Http(body, "200 OK",
                    "X-Mesh-Time: 101\r\nX-Mesh-Auth: " + theirs.SignAnswer(nonce, "101", body) + "\r\n");
    });
    Make(peer.Port(), {}, ours)->SynchronizeStore(Peer("other", challenge));
    EXPECT_EQ(store->Get("k").value, "v");
    EXPECT_EQ(store->Get("k").modificationTime, 100) << "the peer's own time, counted back from its clock";
    EXPECT_EQ(callbacks, 1);

    // A stale challenge (an old datagram of the peer, replayed by a stranger)
    // is refused by the peer at once; the peer is not paused for it.
    const int before = peer.Requests();
    auto sync = Make(peer.Port(), {}, ours);
    sync->SynchronizeStore(Peer("other", "stale"));
    store->Set("k", "older", 50);
    sync->SynchronizeStore(Peer("other", challenge));
    EXPECT_EQ(peer.Requests(), before + 2) << "paused after a refused proof";
    EXPECT_EQ(store->Get("k").value, "v");
    EXPECT_EQ(callbacks, 2);

    // An impostor that knows the site id but not the secret.
    CannedPeer impostor(Http(R"({"entries": [{"key": "k", "value": "evil", "seconds_since_last_modify": 0}]})"));
    Make(impostor.Port(), {}, ours)->SynchronizeStore(Peer("other", challenge));
    EXPECT_TRUE(log.Contains("Exception: the answer does not prove the site secret"));
    EXPECT_EQ(store->Get("k").value, "v");
    EXPECT_EQ(callbacks, 2);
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
    const auto ours = [](std::string_view address) { return address == "10.0.0.1"; };
    using Check = MeshAuth::FetchCheck;
    const auto check = [&](MeshAuth& checker, const MeshAuth::FetchProof& proof, const char* requester = "10.0.0.2",
                           const char* target = "10.0.0.1") {
        return checker.CheckFetch(proof.challenge, proof.nonce, proof.code, requester, target, ours);
    };
    const auto proof = b.ProveFetch(challenge, "10.0.0.2", "10.0.0.1");
    auto altered = proof;
    altered.nonce += "0";
    EXPECT_EQ(check(a, altered), Check::kNotProven);
    EXPECT_EQ(check(a, proof, "10.0.0.3"), Check::kNotProven) << "from another requester";
    EXPECT_EQ(check(a, proof, "10.0.0.2", "10.0.0.4"), Check::kNotProven) << "naming another target";
    EXPECT_EQ(check(b, proof), Check::kStaleChallenge) << "not b's challenge";
    const auto relayed = b.ProveFetch(challenge, "10.0.0.2", "10.0.0.4");
    EXPECT_EQ(check(a, relayed, "10.0.0.2", "10.0.0.4"), Check::kNotForUs);
    now += 119s;
    EXPECT_EQ(check(a, proof), Check::kAccepted);
    EXPECT_EQ(check(a, proof), Check::kSpentNonce) << "each nonce once";
    EXPECT_NE(a.CurrentChallenge(), challenge) << "a new challenge every quarter lifetime";
    now += 2s;
    EXPECT_EQ(check(a, b.ProveFetch(challenge, "10.0.0.2", "10.0.0.1")), Check::kStaleChallenge)
        << "a challenge expires";

    MeshAuth other;
    other.SetSecret(MeshAuth::CreateSecret());
    DiscoveryMessage message{"h", "", "site", 5, KORVAN_VERSION, a.CurrentChallenge(), "", a.Instance(), 7,
                             "10.0.0.1", kMeshProtocol};
    message.auth = SignDiscoveryMessage(a, message);
    EXPECT_TRUE(VerifyDiscoveryMessage(b, message));
    EXPECT_FALSE(VerifyDiscoveryMessage(other, message));
    // The sender, its instance, the datagram's number and its clock are all under the code.
    for (const auto& change : std::vector<std::function<void(DiscoveryMessage&)>>{
             [](DiscoveryMessage& m) { m.siteId = "other"; }, [](DiscoveryMessage& m) { m.addresses = "10.0.0.66"; },
             [](DiscoveryMessage& m) { m.sequence = 8; }, [](DiscoveryMessage& m) { m.utcTime = 6; },
             [](DiscoveryMessage& m) { m.instance = "x"; }}) {
        DiscoveryMessage changed = message;
        change(changed);
        EXPECT_FALSE(VerifyDiscoveryMessage(b, changed));
    }
}

}  // namespace
}  // namespace kesto::mesh
