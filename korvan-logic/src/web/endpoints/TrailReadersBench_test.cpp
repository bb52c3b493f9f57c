// The memory a crowd of slow readers of the whole audit trail costs the
// program, with the trail's answer made as it is sent and, for comparison in
// the same run, built whole as before (a store that offers no snapshot takes
// that way). Not part of the test command: scripts/trail-readers-bench.sh runs
// it, with the rows, readers and rate it is given.
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "web/endpoints/RoutesTestSupport.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;

// Unset and empty both give the default. Text that is no number gives 0 instead: "abc" reads as 0
// and "60x" as 60.
std::size_t Setting(const char* name, std::size_t otherwise)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : otherwise;
}

// The program's resident memory now, in bytes.
std::size_t ResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The kernel writes a label, blanks, a number and the unit kB. The 6 skips the label,
        // strtoull skips the blanks and stops at the unit, so 2048 kB gives 2048 * 1024 = 2097152
        // bytes.
        if (line.rfind("VmRSS:", 0) == 0) {
            return static_cast<std::size_t>(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1024;
        }
    }
    return 0;
}

// A store whose trail is read the way it was before answers were made as
// they are sent: built whole, then sent.
class WholeAnswersStore : public report::ReportStore {
public:
    using ReportStore::ReportStore;
    // The null is the whole switch between the two modes; the rest is inherited, so both runs use
    // the same store code.
    std::unique_ptr<Snapshot> OpenSnapshot() override { return nullptr; }
};

class TrailReaders : public RoutesTest {
protected:
    explicit TrailReaders(const Extend& extend = {}) : RoutesTest(extend)
    {
        userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, true, true);
        controller->ChangeToDomainMenuScreen();
        Run();
    }

    // Notes the memory at rest, lets a crowd read slowly while a sampler keeps the highest value,
    // then prints the figures. The server's loop is run from this thread, so the readers, the
    // sampler and the waiting task need threads of their own.
    void Measure(const char* mode, report::ReportStore& store)
    {
        const std::size_t rows = Setting("KORVAN_BENCH_ROWS", 150000);
        const std::size_t readers = Setting("KORVAN_BENCH_READERS", 60);
        const std::size_t rate = Setting("KORVAN_BENCH_BYTES_PER_SECOND", 20 * 1024);
        const std::size_t limit = Setting("KORVAN_BENCH_SECONDS", 900);
        const std::size_t after = Setting("KORVAN_BENCH_SECONDS_AFTER", 10);
        const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
        FillTrail(store.GetClient()->GetHandle(), rows);
        // Proves the login and the route before the crowd starts. A failed assertion returns here
        // while no thread exists that would have to be joined.
        const auto size = Call(Post("/api/report/filter", R"({"limit":1})", Bearer(ada.first)));
        ASSERT_EQ(size.status, 200);
        for (int settle = 0; settle < 20; ++settle) {
            Run();
        }
        const std::size_t rest = ResidentBytes();
        std::atomic<std::size_t> peak{rest};
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> heads{0};
        std::atomic<std::size_t> refused{0};
        std::atomic<std::size_t> bodyBytes{0};
        std::thread sampler([&] {
            while (!stop) {
                const auto now = ResidentBytes();
                // A failed exchange reloads seen, so the loop ends once the peak is at least now.
                // With a peak of 100, a sample of 120 is stored and one of 90 never enters.
                for (auto seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        const std::string request = Post("/api/report/filter", "{}", Bearer(ada.first));
        std::vector<std::thread> crowd;
        for (std::size_t i = 0; i < readers; ++i) {
            crowd.emplace_back([&, port = server_->GetPort()] {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                // A small buffer keeps the kernel from taking in much of the answer for the slow
                // reader. It is set before connect because TCP settles its window scaling there.
                const int window = 16 * 1024;
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(port);
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                // Such a reader counts neither as answered nor as refused, so the waiting task
                // then runs to its time limit.
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    ::close(fd);
                    return;
                }
                SendAll(fd, request);
                std::string head;
                // One piece is read per 100 ms: 20480 bytes per second give 2048 a turn. At least
                // 1, since recv into an empty buffer returns 0, which reads as the end.
                std::vector<char> piece(std::max<std::size_t>(rate / 10, 1));
                bool counted = false;
                while (!stop) {
                    const ssize_t got = ::recv(fd, piece.data(), piece.size(), 0);
                    if (got <= 0) {
                        break;
                    }
                    // The header may arrive in several pieces, so it is gathered up to the blank
                    // line before the status is compared. Body bytes that share a piece with the
                    // header are left out of the count.
                    if (!counted) {
                        head.append(piece.data(), static_cast<std::size_t>(got));
                        if (head.find("\r\n\r\n") != std::string::npos) {
                            counted = true;
                            ++(head.compare(0, 12, "HTTP/1.1 200") == 0 ? heads : refused);
                        }
                    } else {
                        bodyBytes += static_cast<std::size_t>(got);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                ::close(fd);
            });
        }
        // A colleague at another network reads the clock while the crowd
        // reads: how many of its calls the crowd's login leaves it.
        std::size_t colleagueServed = 0;
        const std::size_t colleagueCalls = Setting("KORVAN_BENCH_COLLEAGUE_CALLS", 60);
        // Waits until the readers have their status or the limit has passed, makes the colleague's
        // calls, then stays on so that the sampler sees the crowd reading.
        auto everyone = std::async(std::launch::async, [&, port = server_->GetPort()] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
            while (heads + refused < readers && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            for (std::size_t call = 0; call < colleagueCalls; ++call) {
                colleagueServed +=
                    Exchange(port, Get("/api/device-manager/clock", "Connection: close\r\n"), "127.0.13.9").status == 200
                        ? 1
                        : 0;
            }
            std::this_thread::sleep_for(std::chrono::seconds(after));
            return true;
        });
        const auto started = std::chrono::steady_clock::now();
        // Longer than the task's own waits: 900 + 10 + 60 = 970 s by default, which leaves a
        // minute for the colleague's calls.
        AwaitWithLoop(everyone, std::chrono::seconds(limit + after + 60));
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
        const auto highest = peak.load();
        // Ends the loops of the readers and of the sampler, so it must come before the joins.
        stop = true;
        for (auto& reader : crowd) {
            reader.join();
        }
        sampler.join();
        // The peak started at the value at rest and only rises, so the unsigned difference cannot
        // wrap. MB means 1e6 bytes here.
        std::printf("trail-readers %s: rows %zu, readers %zu at %zu B/s: %zu answered 200, %zu "
                    "refused, %zu body bytes read in %lld s; resident memory at rest %.1f MB, highest %.1f MB, "
                    "above rest %.1f MB; a colleague of another network served %zu of %zu calls\n",
                    mode, rows, readers, rate, heads.load(), refused.load(), bodyBytes.load(),
                    static_cast<long long>(seconds), rest / 1e6, highest / 1e6, (highest - rest) / 1e6,
                    colleagueServed, colleagueCalls);
        // Fetched after the peak was taken, so this complete answer does not raise it.
        const auto whole = Call(Post("/api/report/filter", "{}", Bearer(ada.first)));
        std::printf("trail-readers %s: the whole trail's answer is %zu bytes\n", mode, whole.body.size());
    }
};

class StreamedTrailReaders : public TrailReaders {};

// The store is made while the base is built, before this class's members.
std::shared_ptr<WholeAnswersStore>& WholeStore()
{
    static std::shared_ptr<WholeAnswersStore> store;
    return store;
}

class WholeTrailReaders : public TrailReaders {
protected:
    WholeTrailReaders() :
        TrailReaders([](core::AppComponents::Members& members, const std::filesystem::path& directory) {
            WholeStore() = std::make_shared<WholeAnswersStore>((directory / "whole.db").string());
            members.reportStore = WholeStore();
        })
    {
    }
    // Runs before the base is torn down. Without it the static pointer would keep the store alive
    // beyond its test.
    ~WholeTrailReaders() override { WholeStore().reset(); }
};

// googletest skips names that start with DISABLED_ unless it is told to run them as well.
TEST_F(StreamedTrailReaders, DISABLED_Measure)
{
    Measure("made as sent", *store_);
}

TEST_F(WholeTrailReaders, DISABLED_Measure)
{
    Measure("built whole", *WholeStore());
}

}  // namespace
}  // namespace korvan::web
