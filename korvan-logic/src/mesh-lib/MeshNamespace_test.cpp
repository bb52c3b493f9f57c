// Two instruments in network namespaces of their own, joined by a veth pair,
// hear each other's broadcasts; a hostile peer beside them sends garbage.
#include "korvan-logic/mesh-lib/DiscoveryReceiver.h"
#include "korvan-logic/mesh-lib/DiscoverySender.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"

namespace kesto::mesh {
namespace {

using namespace std::chrono_literals;

// The fake peer gets this number as literal text in its command line below, so the two must change
// together.
constexpr std::uint16_t kPort = 1025;

// Two network namespaces joined by a veth pair, alive as long as this object. The process id in
// the names keeps test runs on one machine apart. If ok is false the setup did not complete and
// the test is skipped.
struct Namespaces {
    std::string a, b;
    bool ok = false;

    Namespaces()
    {
        const std::string id = std::to_string(getpid());
        a = "kmesh-a-" + id;
        b = "kmesh-b-" + id;
        // Linux allows 15 characters for an interface name; the short prefix leaves room for a
        // process id of up to 12 digits.
        const std::string va = "kma" + id, vb = "kmb" + id;
        // B also holds the fake peer's address, .13.
        const std::string setup = "set -e; ip netns add " + a + "; ip netns add " + b + "; ip link add " + va +
                                  " address 02:99:00:00:00:11 type veth peer name " + vb +
                                  " address 02:99:00:00:00:12; ip link set " + va + " netns " + a +
                                  "; ip link set " + vb + " netns " + b + "; ip -n " + a +
                                  " addr add 10.99.0.11/24 dev " + va + "; ip -n " + b +
                                  " addr add 10.99.0.12/24 dev " + vb + "; ip -n " + b +
                                  " addr add 10.99.0.13/24 dev " + vb + "; for n in " + a + " " + b +
                                  "; do ip -n $n link set lo up; done; ip -n " + a + " link set " + va +
                                  " up; ip -n " + b + " link set " + vb + " up; ip -n " + a +
                                  " route add 255.255.255.255/32 dev " + va + "; ip -n " + b +
                                  " route add 255.255.255.255/32 dev " + vb + " src 10.99.0.12" +
                                  // Neighbours known from the start: the fake peer's burst does not wait
                                  // on an address resolution that a busy machine may answer late.
                                  "; ip -n " + b + " neigh replace 10.99.0.11 lladdr 02:99:00:00:00:11 dev " + vb +
                                  " nud permanent; for ip in 10.99.0.12 10.99.0.13; do ip -n " + a +
                                  " neigh replace $ip lladdr 02:99:00:00:00:12 dev " + va + " nud permanent; done";
        // The parentheses make the redirection cover every command, and "set -e" turns the first
        // one that fails into the exit status. Without root no command is run.
        ok = geteuid() == 0 && std::system(("(" + setup + ") >/dev/null 2>&1").c_str()) == 0;
    }
    // Runs after a failed setup as well, to remove whatever part was made; errors about names that
    // do not exist are discarded.
    ~Namespaces()
    {
        std::system(("ip netns del " + a + " 2>/dev/null; ip netns del " + b + " 2>/dev/null").c_str());
    }
};

// Reads single bytes so that nothing of the following line is taken from the pipe and lost.
// Returns false at the end of the stream, on a read error or on timeout, and then *line may hold
// part of a line.
bool ReadLine(int fd, std::string* line, std::chrono::milliseconds timeout)
{
    line->clear();
    char c = 0;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        pollfd wait{fd, POLLIN, 0};
        // Waits in slices of 100 ms, so the deadline is overrun by about one slice at most. A
        // closed pipe also wakes poll, and the read below then returns 0.
        if (poll(&wait, 1, 100) <= 0) {
            continue;
        }
        if (read(fd, &c, 1) != 1) {
            return false;
        }
        if (c == '\n') {
            return true;
        }
        line->push_back(c);
    }
    return false;
}

// An empty hash matches any host with that address.
bool HostsContain(const DiscoveryReceiver& receiver, const std::string& ip, const std::string& hash = {})
{
    for (const auto& host : receiver.GetDiscoveredHosts()) {
        if (host.GetIpAddress() == ip && (hash.empty() || host.GetHash() == hash)) {
            return true;
        }
    }
    return false;
}

// One instrument: runs in the child process, in its namespace, and reports
// through out as "name=value" lines.
[[noreturn]] void RunInstrument(const std::string& ns, const std::string& siteId, const std::string& peer, int in,
                                int out)
{
    // setns moves only the calling thread, and threads created later inherit its namespace. So
    // this must come before the receiver and the sender are made and started.
    const int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
        // The exit codes 3, 4 and 5 stand for the namespace, the ready line and the final report.
        // Finish prints the raw wait status, in which code 3 appears as 768.
        _exit(3);
    }
    // Lives outside the block, so the text outlasts the log capture, the sender and the receiver,
    // which are gone before the last write.
    std::ostringstream report;
    {
        kesto::testing::LogCapture log;
        auto store = std::make_shared<Store>();
        store->Set("owner", ns);
        int handedOn = 0;
        DiscoveryReceiver receiver(1s, kPort, [&handedOn](const DiscoveredHost&) { ++handedOn; });
        DiscoverySender sender(store, kPort, 1s);
        receiver.SetSiteId(siteId);
        sender.SetSiteId(siteId);
        receiver.Start();
        sender.Start();
        // Waits about 30 s at most, less than the 60 s the parent allows for the ready line.
        // "ready" is sent even if the peer was not heard; its absence then shows in the hosts
        // list.
        for (int i = 0; i < 600 && !HostsContain(receiver, peer); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        report << "ready\n";
        const std::string ready = report.str();
        // Emptied so that the final report does not repeat the ready line.
        report.str("");
        if (write(out, ready.data(), ready.size()) < 0) {
            _exit(4);
        }
        char go = 0;
        // Blocks until the parent sends its command. After 'f' it waits for the host entry with
        // the hash "fake-peer-done", because the script may have ended before its last datagram is
        // processed here. Any other byte, or a closed pipe, goes straight on to the stop.
        if (read(in, &go, 1) == 1 && go == 'f') {
            for (int i = 0; i < 600 && !HostsContain(receiver, "10.99.0.13", "fake-peer-done"); ++i) {
                std::this_thread::sleep_for(50ms);
            }
        }
        // Times both stops together; the test wants the sum below 1000 ms.
        const auto before = std::chrono::steady_clock::now();
        sender.Stop();
        receiver.Stop();
        const auto stopMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
        report << "stopMs=" << stopMs.count() << "\n";
        report << "handedOn=" << handedOn << "\n";
        report << "hosts=";
        for (const auto& host : receiver.GetDiscoveredHosts()) {
            report << host.GetIpAddress() << "/" << host.GetVersion() << "/" << host.GetSiteId() << ",";
        }
        report << "\n";
        report << "refusedMalformed="
               << receiver.RefusedCount(DiscoveryReceiver::Refusal::kMalformed) << "\n";
        // Each text doubles as the key in the report, so the test must look it up in exactly the
        // same spelling. None may contain '=', since Finish splits a line at the first one.
        for (const char* text : {"DiscoveredHost has different site-ID", "Invalid Message Format: ",
                                 "Processing DiscoveryData from: '10.99.0.13' with site-id: 'site-1' ...",
                                 "speaks mesh protocol '9'"}) {
            report << text << "=" << log.Count(text) << "\n";
        }
        for (const auto& entry : log.Entries()) {
            if (entry.message.find("different site-ID") != std::string::npos) {
                report << "line=" << entry.message << "\n";
                // One line is enough: a later one would overwrite it in the parent's map.
                break;
            }
        }
    }
    const std::string text = report.str();
    // _exit skips the exit handlers and buffers that fork copied from the test process. A partial
    // write counts as a failure.
    _exit(write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 5);
}

// The parent's view of one instrument process. The report stays empty until Finish has run, and a
// pid of -1 means that no process was started.
struct Child {
    pid_t pid = -1;
    int in = -1;   // parent writes
    int out = -1;  // parent reads
    std::map<std::string, std::string> report;
};

// Starts an instrument in a child process with one pipe in each direction.
Child Spawn(const std::string& ns, const std::string& siteId, const std::string& peer)
{
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(toChild[1]);
        close(fromChild[0]);
        // Does not return, so the child never reaches the parent's code below.
        RunInstrument(ns, siteId, peer, toChild[0], fromChild[1]);
    }
    close(toChild[0]);
    // The parent must give up its copy of the write end, or ReadLine would never see the end of
    // the stream when the child exits.
    close(fromChild[1]);
    return {pid, toChild[1], fromChild[0], {}};
}

// Sends the command, gathers the report and reaps the child. It reads to the end before waitpid,
// so a child with a long report cannot block on a full pipe while the parent waits for it.
void Finish(Child& child, char command)
{
    if (write(child.in, &command, 1) != 1) {
        ADD_FAILURE() << "child gone";
    }
    close(child.in);
    std::string line;
    // The 60 s apply to each line anew, not to the whole report.
    while (ReadLine(child.out, &line, 60s)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            child.report[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    close(child.out);
    int status = 0;
    waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Both instruments must be ready before the fake peer starts. It runs in the namespace of b, which
// holds its address .13, and is pointed at the address of a, so the expectations about refused
// messages concern a alone.
TEST(MeshNamespaceTest, InstrumentsOfTwoSitesHearEachOtherAndAHostilePeerChangesNothing)
{
    Namespaces namespaces;
    if (!namespaces.ok) {
        GTEST_SKIP() << "needs root and network namespaces";
    }
    Child a = Spawn(namespaces.a, "site-1", "10.99.0.12");
    Child b = Spawn(namespaces.b, "site-2", "10.99.0.11");
    ASSERT_GT(a.pid, 0);
    ASSERT_GT(b.pid, 0);
    std::string line;
    EXPECT_TRUE(ReadLine(a.out, &line, 60s) && line == "ready");
    EXPECT_TRUE(ReadLine(b.out, &line, 60s) && line == "ready");

    // Without the variable the script is looked for below the working directory.
    const char* source = std::getenv("KORVAN_SOURCE_DIR");
    const std::string fake = std::string(source != nullptr ? source : ".") + "/scripts/mesh-fake-peer.py";
    EXPECT_EQ(std::system(("ip netns exec " + namespaces.b + " python3 " + fake +
                           " 10.99.0.11 1025 site-1 10.99.0.13 >/dev/null")
                              .c_str()),
              0);
    // Only a waits for the fake peer's final message; b just needs some byte other than 'f' to
    // stop.
    Finish(a, 'f');
    Finish(b, 's');

    // Neither lists itself, though its own broadcasts come back to it.
    EXPECT_EQ(a.report["hosts"], "10.99.0.12/" KORVAN_VERSION "/site-2,10.99.0.13/2.0.0/site-1,");
    EXPECT_EQ(b.report["hosts"], "10.99.0.11/" KORVAN_VERSION "/site-1,");
    // Here a is "site-1" and logs the site of b as the foreign one.
    EXPECT_EQ(a.report["line"],
              "DiscoveredHost has different site-ID ('site-2') from ours ('site-1'), not synchronizing ...");
    EXPECT_NE(b.report["DiscoveredHost has different site-ID"], "0");
    EXPECT_EQ(b.report["handedOn"], "0") << "no synchronisation across sites";
    // Eight hostile datagrams, seven malformed and one far too long: counted,
    // and one line for them all within the minute.
    EXPECT_EQ(a.report["refusedMalformed"], "8");
    EXPECT_EQ(a.report["Invalid Message Format: "], "1");
    EXPECT_EQ(a.report["speaks mesh protocol '9'"], "1");
    EXPECT_NE(a.report["Processing DiscoveryData from: '10.99.0.13' with site-id: 'site-1' ..."], "0");
    // The spoofed site id is handed on like any peer's: only the site secret
    // can tell them apart.
    EXPECT_EQ(a.report["handedOn"], "2");
    // std::stoi throws if the child reported no time, which also fails the test.
    EXPECT_LT(std::stoi(a.report["stopMs"]), 1000);
    EXPECT_LT(std::stoi(b.report["stopMs"]), 1000);
}

}  // namespace
}  // namespace kesto::mesh
