/*
 * Tests the discovery datagrams from their text to their effect: building and parsing, the
 * receiver's decisions, and sender and receiver together over loopback. Most receiver tests call
 * HandleDatagram directly with a made-up source address, and a clock held by the fixture replaces
 * real waiting. They read the outcome from the captured log, the refusal counts, the list of hosts
 * and handedOn, which collects the addresses given to the callback. The tests with threads or
 * sockets poll with Eventually or meet at a condition variable, since they can't know when the
 * other thread gets there.
 */
#include "korvan-logic/mesh-lib/DiscoveryReceiver.h"
#include "korvan-logic/mesh-lib/DiscoverySender.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"

namespace kesto::mesh {
namespace {

using namespace std::chrono_literals;

// Builds the source or target address of a datagram. The text must be a dotted IPv4 address, as
// inet_pton resolves no host names; the port is given in host byte order.
sockaddr_in Address(const char* text, std::uint16_t port = 1025)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

// Polls until the condition holds, for at most ten seconds.
template <typename Condition>
bool Eventually(Condition condition)
{
    for (int i = 0; i < 1000; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    // One more look after the last sleep, so a condition that became true during it still counts.
    return condition();
}

TEST(DiscoveryMessageTest, DatagramTextAndItsReading)
{
    DiscoveryMessage message{"0123456789abcdef0123456789abcdef", "", "site-1", 1'700'000'000, "2.0.0", "", "", "", {},
                             "", ""};
    // The exact text fixes the format: members in alphabetical order, tabs for indentation, and
    // Name written although it is empty. The other empty fields of this message leave no member at
    // all.
    const std::string text = BuildDiscoveryDatagram(message);
    EXPECT_EQ(text,
              "{\n\t\"Hash\" : \"0123456789abcdef0123456789abcdef\",\n\t\"Name\" : \"\",\n\t\"SiteID\" : \"site-1\","
              "\n\t\"UTCTime\" : 1700000000,\n\t\"Version\" : \"2.0.0\"\n}");
    const DiscoveryParse parsed = ParseDiscoveryDatagram(text);
    ASSERT_TRUE(parsed.message) << parsed.error;
    EXPECT_EQ(parsed.message->hash, message.hash);
    EXPECT_EQ(parsed.message->siteId, "site-1");
    EXPECT_EQ(parsed.message->utcTime, 1'700'000'000);
    EXPECT_EQ(parsed.message->version, "2.0.0");

    // An unknown member is skipped whatever it holds, and null counts as a missing member. A
    // missing version reads as "unknown", while a missing time stays unset so that DiscoveredHost
    // can fall back on the receive time.
    const DiscoveryParse bare = ParseDiscoveryDatagram(R"({"Unknown": [1, {}], "SiteID": null})");
    ASSERT_TRUE(bare.message) << bare.error;
    EXPECT_EQ(bare.message->siteId, "");
    EXPECT_EQ(bare.message->version, "unknown");
    EXPECT_FALSE(bare.message->utcTime);
    const DiscoveredHost host(Address("10.0.0.7"), 42, *bare.message);
    EXPECT_EQ(host.GetUtcTime(), 42) << "no clock in the datagram: the receive time";
    EXPECT_EQ(host.GetIpAddress(), "10.0.0.7");
}

TEST(DiscoveryMessageTest, HostileDatagramsAreRefusedWithAReason)
{
    struct Case {
        std::string datagram;
        const char* error;
    };
    // Each case pairs a datagram with its exact reason. The 500 nested arrays are balanced, yet
    // are refused as not JSON, so the parser must give up on such depth. The size limit is met
    // from both sides: 1023 spaces and two braces make 1025 bytes and fail here, 1022 spaces make
    // 1024 and pass below. A time must be a whole number that fits, which rules out 1.5 and 1e300.
    const std::vector<Case> cases = {
        {"", "not JSON"},
        {"\xff\xfe garbage", "not JSON"},
        {R"({"Hash": "a")", "not JSON"},
        {"[1, 2]", "not a JSON object"},
        {"\"text\"", "not a JSON object"},
        {"17", "not a JSON object"},
        {"null", "not a JSON object"},
        {std::string(500, '[') + std::string(500, ']'), "not JSON"},
        {std::string(1023, ' ') + "{}", "datagram of 1025 bytes is longer than 1024"},
        {R"({"Hash": 5})", "a member that must be text is not"},
        {R"({"SiteID": {"a": 1}})", "a member that must be text is not"},
        {R"({"Version": ["1"]})", "a member that must be text is not"},
        {R"({"UTCTime": "now"})", "\"UTCTime\" is not a whole number of seconds"},
        {R"({"UTCTime": 1.5})", "\"UTCTime\" is not a whole number of seconds"},
        {R"({"UTCTime": 1e300})", "\"UTCTime\" is not a whole number of seconds"},
    };
    for (const Case& c : cases) {
        const DiscoveryParse parsed = ParseDiscoveryDatagram(c.datagram);
        EXPECT_FALSE(parsed.message) << PrintableDatagram(c.datagram);
        EXPECT_EQ(parsed.error, c.error) << PrintableDatagram(c.datagram);
    }
    EXPECT_TRUE(ParseDiscoveryDatagram(std::string(1022, ' ') + "{}").message) << "exactly 1024 bytes";
    // Bytes that can't be printed become \x and two hex digits. The backslash itself is doubled,
    // so a datagram that contains the text of an escape can't be mistaken for the escaped byte.
    EXPECT_EQ(PrintableDatagram("a\n\\\x01\xff"), "a\\x0a\\\\\\x01\\xff");
}

// A receiver on a free loopback port with a fake list of own interfaces.
struct ReceiverFixture : public ::testing::Test {
    ReceiverFixture()
    {
        // The finder and the clock read the fixture's fields at the time of the call, so a test
        // can make the interfaces fail or move the time after the receiver was made.
        options.interfaceFinder = [this] {
            if (interfacesFail) {
                throw std::runtime_error("getifaddrs()` failed");
            }
            auto own = std::make_shared<NetworkInterfaces>();
            own->interfaces.push_back({"eth0", "10.0.0.1", "255.255.255.0"});
            return own;
        };
        options.steadyClock = [this] { return steadyNow; };
        // Small enough that a fourth sender already pushes one out.
        options.maxHosts = 3;
        options.hostLifetime = 60s;
    }
    std::unique_ptr<DiscoveryReceiver> Make()
    {
        // Port 0 lets the system choose a free port, which GetPort then tells. Options must be set
        // before this call, as they are passed to the constructor.
        auto receiver = std::make_unique<DiscoveryReceiver>(
            1s, 0, [this](const DiscoveredHost& host) { handedOn.push_back(host.GetIpAddress()); }, options);
        receiver->SetSiteId("site-1");
        return receiver;
    }
    // Gives an unsigned datagram, enough for a receiver without MeshAuth. With a MeshAuth in the
    // options it is turned down for want of the secret's proof.
    static std::string Datagram(const std::string& siteId, const std::string& hash = "h",
                                const std::string& protocol = kMeshProtocol)
    {
        return BuildDiscoveryDatagram({hash, "", siteId, 1, "2.0.5", "", "", "", 1, "", protocol});
    }

    DiscoveryReceiver::Options options;
    bool interfacesFail = false;
    // Stands still unless a test adds to it, so lifetimes and log intervals can be checked to the
    // second.
    std::chrono::steady_clock::time_point steadyNow{};
    // One entry per call of the callback, in order, so a host handed on twice appears twice.
    std::vector<std::string> handedOn;
    kesto::testing::LogCapture log;
};

// The clock moves a second before each datagram, which gives the hosts different ages for the
// limit and the lifetime checked further down.
TEST_F(ReceiverFixture, RecordsEverySenderButItselfAndHandsOnOnlyPeersOfItsSite)
{
    auto receiver = Make();
    steadyNow += 1s;
    // Another site's host is recorded but not handed on; the same holds below for the host with
    // another protocol.
    receiver->HandleDatagram(Datagram("site-2"), Address("10.0.0.5"));
    EXPECT_TRUE(log.Contains("Processing DiscoveryData from: '10.0.0.5' with site-id: 'site-2' ..."));
    EXPECT_TRUE(log.Contains("DiscoveredHost has different site-ID ('site-2') from ours ('site-1'), not synchronizing"));
    steadyNow += 1s;
    receiver->HandleDatagram(Datagram("site-1"), Address("10.0.0.1"));
    EXPECT_FALSE(log.Contains("Processing DiscoveryData from: '10.0.0.1'")) << "our own datagram";
    steadyNow += 1s;
    receiver->HandleDatagram(Datagram("site-1", "h", "2"), Address("10.0.0.6"));
    EXPECT_TRUE(log.Contains("speaks mesh protocol '2', ours is '3'"));
    EXPECT_TRUE(handedOn.empty());

    steadyNow += 1s;
    receiver->HandleDatagram(Datagram("site-1", "first"), Address("10.0.0.9"));
    steadyNow += 1s;
    receiver->HandleDatagram(Datagram("site-1", "second"), Address("10.0.0.9"));
    EXPECT_EQ(handedOn, (std::vector<std::string>{"10.0.0.9", "10.0.0.9"}));
    auto hosts = receiver->GetDiscoveredHosts();
    ASSERT_EQ(hosts.size(), 3U) << "never ourselves; a second datagram updates its host";
    EXPECT_EQ(hosts[0].GetIpAddress(), "10.0.0.5");
    EXPECT_EQ(hosts[2].GetIpAddress(), "10.0.0.9");
    EXPECT_EQ(hosts[2].GetHash(), "second");
    EXPECT_EQ(hosts[2].GetVersion(), "2.0.5");

    steadyNow += 1s;
    // The list already holds .5, .6 and .9. The one not heard from for the longest time gives way:
    // .5, last heard at second 1.
    receiver->HandleDatagram(Datagram("site-1"), Address("10.0.0.7"));
    EXPECT_TRUE(log.Contains("forgetting 10.0.0.5 to record 10.0.0.7")) << "limit of three";

    // A host not heard from for its lifetime drops out of the list.
    steadyNow += 30s;
    receiver->HandleDatagram(R"({"SiteID": "x"})", Address("10.0.0.8"));
    // The clock is now at second 76. Hosts .9 and .7 were last heard at seconds 5 and 6, over 60 s
    // ago, and .8 at second 36, only 40 s ago, so .8 alone remains.
    steadyNow += 40s;
    hosts = receiver->GetDiscoveredHosts();
    ASSERT_EQ(hosts.size(), 1U);
    EXPECT_EQ(hosts[0].GetIpAddress(), "10.0.0.8");
    EXPECT_EQ(hosts[0].GetVersion(), "unknown");
}

// At rest every peer sends a datagram a second: a host's line is written at
// its first datagram and when its site, store or protocol changes, and
// otherwise once a minute, with how many of its datagrams were taken since.
// Every datagram is still handed on.
TEST_F(ReceiverFixture, AHostsDatagramsWriteALineAtAChangeAndOnceAMinuteWithTheirCount)
{
    auto receiver = Make();
    // Ends before the count, so Count(line) finds every line of this host whatever number it
    // gives.
    const std::string line = "Processing DiscoveryData from: '10.0.0.9' with site-id: 'site-1' ... (";
    struct Step {
        std::chrono::seconds after;
        std::string datagram;
        const char* lineWritten;  // the count the line gives, or none
    };
    // The count includes the datagram that causes the line: the change to "b" comes at second 4
    // and reports seconds 2, 3 and 4. The last change is at second 7; the datagram at second 66 is
    // 59 s later and stays silent, the one at second 67 completes the minute and reports three.
    const std::vector<Step> steps = {
        {1s, Datagram("site-1", "a"), "1 datagram since its last line)"},
        {1s, Datagram("site-1", "a"), nullptr},
        {1s, Datagram("site-1", "a"), nullptr},
        {1s, Datagram("site-1", "b"), "3 datagrams since its last line)"},
        {1s, Datagram("site-1", "b"), nullptr},
        {1s, Datagram("site-1", "b", "2"), "2 datagrams since its last line)"},
        {1s, Datagram("site-1", "b"), "1 datagram since its last line)"},
        {30s, Datagram("site-1", "b"), nullptr},
        {29s, Datagram("site-1", "b"), nullptr},
        {1s, Datagram("site-1", "b"), "3 datagrams since its last line)"},
        {1s, Datagram("site-1", "b"), nullptr},
    };
    int lines = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("datagram " + std::to_string(i + 1));
        steadyNow += steps[i].after;
        receiver->HandleDatagram(steps[i].datagram, Address("10.0.0.9"));
        if (steps[i].lineWritten != nullptr) {
            ++lines;
            EXPECT_TRUE(log.Contains(line + steps[i].lineWritten));
        }
        // Contains would also be satisfied by an earlier line with the same count, as "3
        // datagrams" occurs twice; the total shows that this step wrote its own line, or none.
        EXPECT_EQ(log.Count(line), lines);
    }
    // The other protocol's datagram is not handed on; every other one is.
    EXPECT_EQ(handedOn.size(), steps.size() - 1);
}

// The machine's interfaces are read once for some seconds: the sender and the
// receiver want them at every datagram.
TEST(RecentInterfacesTest, AReadingIsKeptTenSecondsAndAFailureIsNotKept)
{
    int reads = 0;
    bool fail = false;
    std::chrono::steady_clock::time_point now{};
    RecentInterfaces interfaces(
        [&] {
            // Counted before the throw, so failed readings show up in the number too.
            ++reads;
            if (fail) {
                throw std::runtime_error("getifaddrs()` failed");
            }
            auto own = std::make_shared<NetworkInterfaces>();
            // The number of the reading goes into the address, which lets a step tell a fresh
            // reading from a kept one.
            own->interfaces.push_back({"eth0", "10.0.0." + std::to_string(reads), "255.255.255.0"});
            return own;
        },
        [&] { return now; });
    struct Step {
        std::chrono::milliseconds after;
        bool fails;
        int reads;  // after the step
    };
    // The kept reading serves at 0, 1000 and 9999 ms and is replaced at 10000 ms. The step back by
    // 1 ms puts the clock before that reading's time, which forces a third one. Later, two
    // failures in a row cost a reading each and throw rather than return the old list; the next
    // success is kept again.
    const std::vector<Step> steps = {
        {0ms, false, 1}, {1000ms, false, 1}, {8999ms, false, 1}, {1ms, false, 2}, {-1ms, false, 3},
        {0ms, false, 3}, {10000ms, true, 4}, {0ms, true, 5},     {0ms, false, 6}, {0ms, false, 6},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        now += steps[i].after;
        fail = steps[i].fails;
        if (steps[i].fails) {
            EXPECT_THROW(interfaces.Get(), std::runtime_error);
        } else {
            const auto reading = interfaces.Get();
            EXPECT_TRUE(reading->ContainsIpAddress("10.0.0." + std::to_string(reads))) << "the newest reading";
        }
        EXPECT_EQ(reads, steps[i].reads);
    }
}

TEST_F(ReceiverFixture, HostileDatagramsAreCountedLoggedOnceAMinuteAndChangeNothing)
{
    auto receiver = Make();
    // All three arrive at the same fixture time, so only the first is written out; the other two
    // wait as a count for the end of the minute.
    receiver->HandleDatagram("[\"not\", \"an object\"]", Address("10.0.0.5"));
    receiver->HandleDatagram(std::string("{\"SiteID\": \"site-1\"\n\x01"), Address("10.0.0.5"));
    receiver->HandleDatagram(std::string(3000, '['), Address("10.0.0.6"));
    EXPECT_EQ(log.Count("Invalid Message Format"), 1) << "one line for the first of a minute";
    EXPECT_TRUE(log.Contains("Invalid Message Format: [\"not\", \"an object\"] (not a JSON object, from 10.0.0.5)"));
    EXPECT_EQ(receiver->RefusedCount(DiscoveryReceiver::Refusal::kMalformed), 3U);
    EXPECT_TRUE(receiver->GetDiscoveredHosts().empty());
    // Once the minute is over, one line with the count; a steady flood writes
    // one such line a minute and nothing else.
    steadyNow += 61s;
    // Reports the waiting count without needing another datagram, so the end of a flood isn't left
    // unlogged.
    receiver->FlushRefusals();
    EXPECT_TRUE(log.Contains("Invalid Message Format: 2 more refused in the last minute, the last from 10.0.0.6"));
    for (int i = 0; i < 1000; ++i) {
        receiver->HandleDatagram("{", Address("10.0.0.7"));
    }
    steadyNow += 61s;
    // This datagram brings out the line for the 1000 before it and gets none of its own: three
    // lines in all, the first refusal, the "2 more" and the "1000 more".
    receiver->HandleDatagram("{", Address("10.0.0.7"));
    EXPECT_EQ(log.Count("Invalid Message Format"), 3);
    EXPECT_TRUE(log.Contains("Invalid Message Format: 1000 more refused in the last minute"));

    // The datagram itself is valid. While the own interfaces can't be read it is still dropped,
    // neither recorded nor handed on.
    interfacesFail = true;
    receiver->HandleDatagram(Datagram("site-1"), Address("10.0.0.5"));
    EXPECT_TRUE(log.Contains("Discovery datagram from 10.0.0.5 dropped: getifaddrs()` failed"));
    EXPECT_TRUE(handedOn.empty());
    EXPECT_TRUE(receiver->GetDiscoveredHosts().empty());
}

// With the secret, a datagram counts only when it proves it, comes from an
// address it names and is newer than any taken from its sender; anything else
// leaves no neighbour and reaches no synchronisation.
TEST_F(ReceiverFixture, WithTheSiteSecretOnlyFreshProvenDatagramsFromTheirOwnSenderCount)
{
    const std::string secret = MeshAuth::CreateSecret();
    // The receiver shares this object, so the secret set further down takes effect without a new
    // receiver. Until then it has a MeshAuth but no secret, which has a log line of its own.
    options.auth = std::make_shared<MeshAuth>();
    auto receiver = Make();
    receiver->HandleDatagram(Datagram("site-1"), Address("10.0.0.5"));
    EXPECT_TRUE(log.Contains("No site secret on this instrument, not synchronizing with 10.0.0.5 ..."));

    options.auth->SetSecret(secret);
    receiver->HandleDatagram(Datagram("site-1"), Address("10.0.0.5"));
    EXPECT_TRUE(log.Contains("DiscoveredHost 10.0.0.5 did not prove the site secret, not synchronizing ..."));

    auto peerAuth = std::make_shared<MeshAuth>();
    peerAuth->SetSecret(secret);
    auto store = std::make_shared<Store>();
    // Never started: it only builds datagrams, so its port and interval play no part.
    DiscoverySender peer(store, 9, 1s);
    peer.SetSiteId("site-1");
    peer.SetAuth(peerAuth);
    // Two addresses, so that the same peer can rightly send from either of them.
    peer.SetAddressLister([] { return std::string("10.0.0.4,10.0.0.5"); });
    // Built in this order, so "second" carries the higher sequence number; the replay cases depend
    // on that.
    const std::string first = peer.CreateDiscoveryMessage();
    const std::string second = peer.CreateDiscoveryMessage();
    DiscoverySender self(store, 9, 1s);
    self.SetSiteId("site-1");
    self.SetAuth(options.auth);
    self.SetAddressLister([] { return std::string("10.0.0.66"); });

    struct Case {
        const char* what;
        std::string datagram;
        const char* from;
        bool counts;
    };
    // The order matters. The first case must not use up the number of "second", or the genuine one
    // after it would be stale. The older datagram comes from .4, an address the peer names but
    // hasn't sent from yet, and is still refused: freshness goes with the sender, not with the
    // address. The last case is built after "first" and "second" and so has the newest number.
    const std::vector<Case> cases = {
        {"sent from an address it does not name", second, "10.0.0.66", false},
        {"genuine", second, "10.0.0.5", true},
        {"replayed", second, "10.0.0.5", false},
        {"an older one replayed", first, "10.0.0.4", false},
        {"our own, from wherever", self.CreateDiscoveryMessage(), "10.0.0.66", false},
        {"the next one", peer.CreateDiscoveryMessage(), "10.0.0.4", true},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        receiver->HandleDatagram(c.datagram, Address(c.from));
        if (c.counts) {
            expected.push_back(c.from);
        }
        // Compared after every case, so a wrong decision is reported with the case that caused it.
        EXPECT_EQ(handedOn, expected) << c.what;
    }
    std::vector<std::string> listed;
    for (const auto& host : receiver->GetDiscoveredHosts()) {
        listed.push_back(host.GetIpAddress());
    }
    // Sorted by address, not by arrival: .5 was heard first. That makes back() below the entry of
    // .5.
    EXPECT_EQ(listed, (std::vector<std::string>{"10.0.0.4", "10.0.0.5"}));
    // The address not named gives the one wrong sender, and the two replays give the stale ones.
    // Our own datagram appears in neither count.
    EXPECT_EQ(receiver->RefusedCount(DiscoveryReceiver::Refusal::kWrongSender), 1U);
    EXPECT_EQ(receiver->RefusedCount(DiscoveryReceiver::Refusal::kStale), 2U);
    EXPECT_EQ(receiver->GetDiscoveredHosts().back().GetMessage().challenge, peerAuth->CurrentChallenge());
}

// Leaving a site is one step as the receiver sees it: a datagram that proved
// the old secret and is handled after the hosts were forgotten leaves no
// neighbour and reaches no synchronisation, whether it was held between its
// checks and its record, or between its record and its handing on.
TEST_F(ReceiverFixture, ADatagramCheckedBeforeTheSiteWasLeftIsDroppedWhenHandledAfter)
{
    for (const bool afterRecord : {false, true}) {
        SCOPED_TRACE(afterRecord ? "held after its record" : "held before its record");
        handedOn.clear();
        const std::string secret = MeshAuth::CreateSecret();
        options.auth = std::make_shared<MeshAuth>();
        options.auth->SetSecret(secret);
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
        // Runs inside HandleDatagram on the handler's thread: it reports that the place is reached
        // and stays there until released.
        const auto hold = [&] {
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        };
        // Only one of the two hooks is set in a round, so the datagram stops at exactly one place.
        // Both must be set before Make.
        options.checked = afterRecord ? std::function<void()>() : hold;
        options.recorded = afterRecord ? hold : std::function<void()>();
        auto receiver = Make();
        auto peerAuth = std::make_shared<MeshAuth>();
        peerAuth->SetSecret(secret);
        DiscoverySender peer(std::make_shared<Store>(), 9, 1s);
        peer.SetSiteId("site-1");
        peer.SetAuth(peerAuth);
        peer.SetAddressLister([] { return std::string("10.0.0.5"); });

        // Needs a thread of its own, because HandleDatagram won't return until the main thread has
        // let it go.
        std::thread handler([&] { receiver->HandleDatagram(peer.CreateDiscoveryMessage(), Address("10.0.0.5")); });
        bool reached = false;
        {
            std::unique_lock lock(mutex);
            // The result is only stored here and asserted after the join: leaving the test with a
            // joinable thread would end the program.
            reached = changed.wait_for(lock, 60s, [&] { return held; });
        }
        // Must return while the handler is still held. A hook called under a lock that ForgetHosts
        // needs would therefore block this test for good.
        receiver->ForgetHosts();
        options.auth->SetSecret(MeshAuth::CreateSecret());
        {
            // Set under the mutex, so the handler can't miss the change between its check and its
            // wait. It also lets a handler pass that arrives after the 60 s.
            const std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        handler.join();
        ASSERT_TRUE(reached) << "the datagram never reached the place it is held at";
        EXPECT_TRUE(receiver->GetDiscoveredHosts().empty()) << "a member of the site left is listed again";
        EXPECT_TRUE(handedOn.empty()) << "a member of the site left is synchronised with";
        // The refusal and its line are expected only for the datagram held before its record; for
        // the other one the empty list and the missing hand-on are the whole proof.
        if (!afterRecord) {
            EXPECT_EQ(receiver->RefusedCount(DiscoveryReceiver::Refusal::kSiteLeft), 1U);
            EXPECT_TRUE(log.Contains("DiscoveredHost 10.0.0.5 was checked before this instrument left its site"));
        }
    }
}

// A flood that piles up while the receiver is busy elsewhere (a fetch, a
// loaded processor) does not push out the peer's datagram behind it.
TEST_F(ReceiverFixture, APeersDatagramBehindAQueuedFloodIsStillTaken)
{
    auto receiver = Make();
    // The socket is bound and queues datagrams before Start, so the flood can be complete before
    // anyone reads it.
    const std::uint16_t port = receiver->GetPort();
    ASSERT_NE(port, 0);
    constexpr int kFlood = 500;
    // Each 900-byte datagram costs the socket some 2 KiB of its buffer: more
    // than twice the system's default buffer. Without root the system's limit
    // applies.
    std::ifstream limitFile("/proc/sys/net/core/rmem_max");
    // Stays 0 if the file can't be read, which also skips the test without root. The flood needs
    // about 500 times 2 KiB, 1,024,000 bytes, just under the 1 MiB asked for here.
    std::size_t limit = 0;
    limitFile >> limit;
    if (geteuid() != 0 && limit < 1024U * 1024) {
        GTEST_SKIP() << "this system limits socket buffers to " << limit << " bytes";
    }
    const int raw = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = Address("127.0.0.1", port);
    // Below the limit of 1024 bytes, so it reaches the parser and counts as malformed rather than
    // as too long.
    const std::string junk(900, '{');
    for (int i = 0; i < kFlood; ++i) {
        ASSERT_EQ(sendto(raw, junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(junk.size()));
    }
    const std::string peer = Datagram("site-1");
    ASSERT_EQ(sendto(raw, peer.data(), peer.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(peer.size()));
    close(raw);

    receiver->Start();
    EXPECT_TRUE(Eventually([&] { return !receiver->GetDiscoveredHosts().empty(); }))
        << "the peer's datagram was dropped behind the flood";
    // All 500 must be counted: the peer's datagram arrived because the queue held everything, not
    // because part of the flood was lost.
    EXPECT_TRUE(Eventually([&] { return receiver->RefusedCount(DiscoveryReceiver::Refusal::kMalformed) == kFlood; }))
        << receiver->RefusedCount(DiscoveryReceiver::Refusal::kMalformed);
    receiver->Stop();
}

TEST_F(ReceiverFixture, SenderAndReceiverOverLoopbackStopAtOnce)
{
    // Long waits on both sides: Stop must not sit them out.
    auto receiver = std::make_unique<DiscoveryReceiver>(60s, 0, DiscoveryReceiver::HostDiscovered{}, options);
    const std::uint16_t port = receiver->GetPort();
    ASSERT_NE(port, 0);
    auto store = std::make_shared<Store>();
    store->Set("k", "v");
    // The destination is stored as it is given, so it must already be in network byte order.
    DiscoverySender sender(store, port, 60s, htonl(INADDR_LOOPBACK));
    sender.SetSiteId("site-1");
    receiver->Start();
    // The second call must leave the running service alone and only log.
    receiver->Start();
    EXPECT_EQ(log.Count("DiscoveryReceiver Service already running, returning ..."), 1);

    // A datagram over the limit is dropped with a line; the receiver goes on.
    const int raw = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = Address("127.0.0.1", port);
    // 65436 bytes still fit into one UDP datagram over IPv4, whose limit is 65507, so the send
    // succeeds and the receiver has to deal with the size.
    const std::string big(64 * 1024 - 100, '{');
    ASSERT_EQ(sendto(raw, big.data(), big.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(big.size()));
    close(raw);
    ASSERT_TRUE(Eventually([&] { return log.Contains("bytes from 127.0.0.1 is longer than 1024 bytes, dropped"); }));

    sender.Start();
    // The sender's first datagram goes out before its first wait; otherwise the ten seconds of
    // Eventually would be too short for an interval of 60 s.
    ASSERT_TRUE(Eventually([&] { return !receiver->GetDiscoveredHosts().empty(); }));
    const auto hosts = receiver->GetDiscoveredHosts();
    EXPECT_EQ(hosts[0].GetIpAddress(), "127.0.0.1");
    EXPECT_EQ(hosts[0].GetHash(), store->GetHash());
    EXPECT_EQ(hosts[0].GetSiteId(), "site-1");
    EXPECT_EQ(hosts[0].GetVersion(), KORVAN_VERSION);

    const auto before = std::chrono::steady_clock::now();
    sender.Stop();
    receiver->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "not one 60 s wait of either";
    EXPECT_FALSE(sender.IsRunning());
    EXPECT_FALSE(receiver->IsRunning());
    receiver->Stop();
    EXPECT_EQ(log.Count("DiscoveryReceiver Service already stopped, returning ..."), 1);
    // Started again, the receiver still holds what it heard.
    receiver->Start();
    // The sender is stopped by now, so the entry can only come from the first run.
    EXPECT_EQ(receiver->GetDiscoveredHosts().size(), 1U);
}

TEST_F(ReceiverFixture, ASiteIdTooLongForOneDatagramStopsTheSenderOnce)
{
    auto store = std::make_shared<Store>();
    DiscoverySender sender(store, 9, 1s, htonl(INADDR_LOOPBACK));
    // The id alone is below 1024 characters; the other members and the JSON around them push the
    // datagram over the limit.
    sender.SetSiteId(std::string(900, 's'));
    EXPECT_GT(sender.CreateDiscoveryMessage().size(), kMaxDiscoveryDatagram);
    sender.Start();
    ASSERT_TRUE(Eventually([&] { return log.Contains("Discovery was not sent because it's longer than 1024 char: "); }));
    // The thread has already left its loop by itself, but still has to be joined. After that no
    // further line can come, so the count below is final.
    sender.Stop();
    EXPECT_EQ(log.Count("Discovery was not sent because it's longer than 1024 char: "), 1);
}

}  // namespace
}  // namespace kesto::mesh
