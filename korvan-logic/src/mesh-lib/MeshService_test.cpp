#include "korvan-logic/mesh-lib/MeshService.h"

#include <arpa/inet.h>

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/NetworkNamespace.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "korvan-logic/mesh-lib/DiscoveryMessage.h"
#include "korvan-logic/mesh-lib/DiscoveryReceiver.h"
#include "korvan-logic/mesh-lib/DiscoverySender.h"
#include "korvan-logic/mesh-lib/MeshAuth.h"
#include "korvan-logic/mesh-lib/Store.h"

namespace kesto::mesh {
namespace {

using namespace std::chrono_literals;

const std::string kOpen = "sudo -n /usr/sbin/iptables -I MESH 1 -j ACCEPT";
const std::string kClose = "sudo -n /usr/sbin/iptables -F MESH";

MeshServiceSettings Settings()
{
    return {9000, 1025, std::chrono::seconds(30), std::chrono::seconds(30), std::nullopt};
}

TEST(MeshServiceTest, EntriesAndSiteIdWithoutStarting)
{
    kesto::testing::LogCapture log;
    MeshService mesh(Settings(), nullptr);
    EXPECT_EQ(mesh.GetSiteId(), "");
    EXPECT_FALSE(log.Contains("differ"));
    mesh.SetSiteId("site-1");
    EXPECT_EQ(mesh.GetSiteId(), "site-1");
    EXPECT_TRUE(log.Contains("Setting site-ID: 'site-1' ..."));

    EXPECT_TRUE(mesh.GetEntries().empty());
    mesh.SetEntry(std::make_shared<MeshEntry>("b", "new", 100));
    mesh.SetEntry(std::make_shared<MeshEntry>("b", "older", 50));
    mesh.SetEntry(std::make_shared<MeshEntry>("a", "x", 70));
    const auto entries = mesh.GetEntries();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0]->key, "a");
    EXPECT_EQ(entries[1]->value, "older") << "an older time still replaces";
    EXPECT_EQ(entries[1]->modificationTime, 50);
    mesh.ClearStore();
    EXPECT_TRUE(mesh.GetEntries().empty());
}

TEST(MeshServiceTest, StartsOnlyWithTheSiteSecretAndBehindTheFirewall)
{
    // The threads broadcast: run where no datagram can leave.
    const auto run = kesto::testing::RunInNetworkNamespace("ip link set lo up", [] {
        std::ostringstream out;
        auto runner = std::make_shared<kesto::testing::RecordingCommandRunner>();
        kesto::testing::ScopedCommandRunner scoped(runner);
        kesto::testing::LogCapture log;
        MeshService mesh(Settings(), nullptr);
        const auto count = [&runner](const std::string& command) {
            return std::count(runner->Commands().begin(), runner->Commands().end(), command);
        };

        mesh.Start();
        out << "no secret: " << mesh.IsRunning() << count(kOpen)
            << log.Contains("Mesh synchronization needs the site secret") << "\n";
        mesh.SetSiteSecret(MeshAuth::CreateSecret());
        runner->SetStatus(kOpen, 1);
        mesh.Start();
        out << "closed: " << mesh.IsRunning() << log.Contains("Unable to open firewall for mesh synchronization")
            << "\n";
        runner->SetStatus(kOpen, 0);
        mesh.Start();
        out << "open: " << mesh.IsRunning() << count(kOpen) << "\n";
        runner->SetStatus(kClose, 1);
        mesh.Stop();
        out << "flush failed: " << mesh.IsRunning() << log.Contains("Unable to close firewall for mesh synchronization")
            << "\n";
        runner->SetStatus(kClose, 0);
        const auto before = std::chrono::steady_clock::now();
        mesh.Stop();
        out << "stopped: " << mesh.IsRunning() << count(kClose) << (std::chrono::steady_clock::now() - before < 5s)
            << "\n";
        return out.str();
    });
    if (!run.available) {
        GTEST_SKIP() << "needs a private network namespace";
    }
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.output, "no secret: 001\nclosed: 01\nopen: 12\nflush failed: 11\nstopped: 021\n");
}

// How far the site's clocks run ahead of this one comes from the members'
// datagrams: the median of this clock and each member's, nothing before a
// member was heard; a datagram that proves nothing counts for nothing.
TEST(MeshServiceTest, TheSitesClockIsMeasuredFromTheMembersDatagrams)
{
    MeshService mesh(Settings(), nullptr);
    const std::string secret = MeshAuth::CreateSecret();
    mesh.SetSiteSecret(secret);
    mesh.SetSiteId("site-1");
    MeshAuth member;
    member.SetSecret(secret);
    MeshAuth stranger;
    stranger.SetSecret(MeshAuth::CreateSecret());
    const auto hear = [&mesh](const MeshAuth& auth, const std::string& address, std::int64_t ahead) {
        // Our own hash: nothing to fetch.
        DiscoveryMessage message{mesh.GetStoreHash(), "", "site-1",
                                 DiscoveryReceiver::GetRealtimeUtcClock() + ahead, "2", "c", "",
                                 "instance-" + address, 1, address, kMeshProtocol};
        message.auth = SignDiscoveryMessage(auth, message);
        sockaddr_in sender{};
        sender.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &sender.sin_addr);
        mesh.GetReceiver()->HandleDatagram(BuildDiscoveryDatagram(message), sender);
    };
    constexpr std::int64_t kYear = 365 * 24 * 3600;
    EXPECT_FALSE(mesh.GetSiteClockAhead());
    hear(stranger, "10.9.0.9", kYear);
    EXPECT_FALSE(mesh.GetSiteClockAhead()) << "a datagram without the proof";
    // One member: this clock and it each take half the difference.
    hear(member, "10.9.0.2", kYear);
    ASSERT_TRUE(mesh.GetSiteClockAhead());
    EXPECT_NEAR(*mesh.GetSiteClockAhead(), kYear / 2, 2);
    hear(member, "10.9.0.3", kYear);
    EXPECT_NEAR(*mesh.GetSiteClockAhead(), kYear, 2) << "two members a year ahead of this clock";
    hear(member, "10.9.0.4", -60);
    hear(member, "10.9.0.5", 0);
    EXPECT_NEAR(*mesh.GetSiteClockAhead(), 0, 2) << "two of five a year ahead";

    // Three addresses claiming a clock ten years behind are left out of the
    // measure (it would move by years), each logged once.
    kesto::testing::LogCapture log;
    for (const char* address : {"10.9.0.6", "10.9.0.7", "10.9.0.8"}) {
        hear(member, address, -10 * kYear);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(*mesh.GetSiteClockAhead(), 0, 2) << "ten years behind, three times";
    }
    EXPECT_EQ(log.Count("left out of the measure of the site's clock"), 3);
    EXPECT_TRUE(log.Contains("The clock of 10.9.0.6 claims to run "));

    // So are three claiming one 401 days ahead: the window holds on both sides.
    for (const char* address : {"10.9.0.10", "10.9.0.11", "10.9.0.12"}) {
        hear(member, address, 401 * 24 * 3600);
    }
    EXPECT_NEAR(*mesh.GetSiteClockAhead(), 0, 2) << "401 days ahead, three times";
    EXPECT_EQ(log.Count("ahead of this instrument's, farther than"), 3);
}

// Leaving the site: from the moment the mesh is cleared the old secret proves
// nothing, so a member of the site left is not heard again while the new
// site's secret is being made.
TEST(MeshServiceTest, ClearingForTheNextSiteDropsTheSecretBeforeTheHostsAreForgotten)
{
    kesto::testing::LogCapture log;
    MeshService mesh(Settings(), nullptr);
    const std::string secret = MeshAuth::CreateSecret();
    mesh.SetSiteSecret(secret);
    mesh.SetSiteId("site-a");
    // A member of site A with another site id: recorded, never fetched from.
    auto memberAuth = std::make_shared<MeshAuth>();
    memberAuth->SetSecret(secret);
    DiscoverySender member(std::make_shared<Store>(), 9, 1s);
    member.SetSiteId("site-b");
    member.SetAuth(memberAuth);
    member.SetAddressLister([] { return std::string("127.0.0.5"); });
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.5", &from.sin_addr);
    mesh.GetReceiver()->HandleDatagram(member.CreateDiscoveryMessage(), from);
    ASSERT_EQ(mesh.GetReceiver()->GetDiscoveredHosts().size(), 1U);

    mesh.ClearStore();
    EXPECT_FALSE(mesh.GetAuth()->HasSecret());
    EXPECT_EQ(mesh.GetSiteId(), "");
    mesh.GetReceiver()->HandleDatagram(member.CreateDiscoveryMessage(), from);
    EXPECT_TRUE(mesh.GetReceiver()->GetDiscoveredHosts().empty()) << "heard again with the secret of the site left";
    EXPECT_EQ(mesh.GetReceiver()->RefusedCount(DiscoveryReceiver::Refusal::kNoSecret), 1U);
}

}  // namespace
}  // namespace kesto::mesh
