// The desktop run at rest beside a gtkmm window of the same size that draws the
// screen the run rests on (a program of its own, korvan-bench-screen-window,
// with the program's libraries and allocator), both on a private X server in the
// same run: wake-ups per second (context switches of all threads, each a return
// from waiting) and resident memory. The program starts with the shipped
// desktop configuration, settles, and is then watched for a fixed span. Memory
// is given as RSS, Pss and USS: the pages the process alone holds, the sum of
// Private_Clean and Private_Dirty of /proc/<pid>/smaps_rollup. Pages of a
// library both processes use count in neither's USS. Each repetition is one
// pair; the machine's load at its start is given with it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kesto-utils/testing/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kSettle = 25s;
constexpr auto kWatch = 20s;
// The screen the desktop run rests on once started.
constexpr const char* kRestingScreen = KORVAN_BENCH_UI_RESOURCES "/images/ScanPetriScreen.svg";

pid_t Spawn(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void Stop(pid_t pid)
{
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::uint64_t Field(const fs::path& status, const std::string& key)
{
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return 0;
}

// Context switches of every thread of the process.
std::uint64_t Switches(pid_t pid)
{
    std::uint64_t total = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        total += Field(task.path() / "status", "voluntary_ctxt_switches") +
                 Field(task.path() / "status", "nonvoluntary_ctxt_switches");
    }
    return total;
}

double RssMiB(pid_t pid)
{
    return static_cast<double>(Field("/proc/" + std::to_string(pid) + "/status", "VmRSS")) / 1024.0;
}

// Private_Clean + Private_Dirty of the whole process, in MiB.
double UssMiB(pid_t pid)
{
    const fs::path rollup = "/proc/" + std::to_string(pid) + "/smaps_rollup";
    return static_cast<double>(Field(rollup, "Private_Clean") + Field(rollup, "Private_Dirty")) / 1024.0;
}

// What one mapping (or a group of them) holds, in KiB.
struct Resident {
    double rss = 0;
    double pss = 0;
    double priv = 0;  // private clean and dirty: what the process alone holds (USS)
    Resident& operator+=(const Resident& other)
    {
        rss += other.rss;
        pss += other.pss;
        priv += other.priv;
        return *this;
    }
};

// Resident KiB per mapping: each file by name, the heap as "[heap]", other
// anonymous memory as "[anonymous]", the rest by their bracketed names.
std::map<std::string, Resident> ResidentByMapping(pid_t pid)
{
    std::map<std::string, Resident> kib;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string current = "[anonymous]";
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode, path;
            fields >> range >> perms >> offset >> device >> inode;
            std::getline(fields >> std::ws, path);
            if (path.empty()) {
                path = "[anonymous]";
            }
            current = path.substr(path.find_last_of('/') + 1);
        } else if (line.rfind("Rss:", 0) == 0) {
            kib[current].rss += std::strtod(line.c_str() + 4, nullptr);
        } else if (line.rfind("Pss:", 0) == 0) {
            kib[current].pss += std::strtod(line.c_str() + 4, nullptr);
        } else if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
            kib[current].priv += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
        }
    }
    return kib;
}

Resident Total(const std::map<std::string, Resident>& mappings)
{
    Resident total;
    for (const auto& [name, kib] : mappings) {
        total += kib;
    }
    return total;
}

// What the program holds beyond the window, largest first, on standard output.
void PrintResidentAboveWindow(const std::map<std::string, Resident>& appKib,
                              const std::map<std::string, Resident>& bareKib)
{
    std::vector<std::pair<Resident, std::string>> rows;
    for (const auto& [name, kib] : appKib) {
        const auto base = bareKib.find(name);
        const Resident bare = base == bareKib.end() ? Resident{} : base->second;
        rows.push_back({Resident{kib.rss - bare.rss, kib.pss - bare.pss, kib.priv - bare.priv}, name});
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first.rss > b.first.rss; });
    std::printf("Resident memory above the screen window, by mapping (KiB):\n%8s %8s %8s\n", "Rss", "Pss", "USS");
    for (std::size_t i = 0; i < rows.size() && i < 30; ++i) {
        std::printf("%8.0f %8.0f %8.0f  %s\n", rows[i].first.rss, rows[i].first.pss, rows[i].first.priv,
                    rows[i].second.c_str());
    }
}

void BM_IdleDesktopRunAgainstScreenWindow(benchmark::State& state)
{
    // KORVAN_BENCH_DISPLAY: the first display number to try (default 470).
    const char* first = std::getenv("KORVAN_BENCH_DISPLAY");
    int display = first != nullptr ? std::atoi(first) : 470;
    const int last = display + 30;
    while (display < last && (fs::exists("/tmp/.X" + std::to_string(display) + "-lock") ||
                             fs::exists("/tmp/.X11-unix/X" + std::to_string(display)))) {
        ++display;
    }
    const std::string name = ":" + std::to_string(display);
    const pid_t xserver = Spawn({"Xvfb", name, "-screen", "0", "320x240x24", "-nolisten", "tcp"});
    for (int i = 0; i < 100 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    setenv("DISPLAY", name.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("KORVAN_REFUSE_POWER_COMMANDS", "1", 1);

    kesto::testing::TempDir config;
    const int placed = std::system(("bash " KORVAN_BENCH_SOURCE "/scripts/place-desktop-config.sh " +
                                    config.Path().string() + " >/dev/null")
                                       .c_str());
    for (auto _ : state) {
        double load = 0;
        getloadavg(&load, 1);
        state.counters["load_1min"] = load;
        const pid_t bare = Spawn({KORVAN_BENCH_SCREEN_WINDOW, kRestingScreen});
        const pid_t app = placed == 0 ? Spawn({KORVAN_BENCH_APP, "-d", config.Path().string(), "-dr",
                                               KORVAN_BENCH_UI_RESOURCES, "-dl", KORVAN_BENCH_LOCALE})
                                      : -1;
        std::this_thread::sleep_for(kSettle);
        const std::uint64_t appBefore = Switches(app);
        const std::uint64_t bareBefore = Switches(bare);
        std::this_thread::sleep_for(kWatch);
        const double seconds = std::chrono::duration<double>(kWatch).count();
        const double appWakeups = static_cast<double>(Switches(app) - appBefore) / seconds;
        const double bareWakeups = static_cast<double>(Switches(bare) - bareBefore) / seconds;
        const bool alive = app > 0 && waitpid(app, nullptr, WNOHANG) == 0 && bare > 0 &&
                           waitpid(bare, nullptr, WNOHANG) == 0;
        state.counters["app_wakeups_per_s"] = appWakeups;
        state.counters["window_wakeups_per_s"] = bareWakeups;
        state.counters["app_rss_MiB"] = RssMiB(app);
        state.counters["window_rss_MiB"] = RssMiB(bare);
        // Proportional and private (unique) memory: libraries both processes
        // map count half to each in Pss, and not at all in USS.
        const auto appMappings = ResidentByMapping(app);
        const auto bareMappings = ResidentByMapping(bare);
        state.counters["pss_above_window_MiB"] = (Total(appMappings).pss - Total(bareMappings).pss) / 1024.0;
        const double appUss = UssMiB(app);
        const double bareUss = UssMiB(bare);
        state.counters["app_uss_MiB"] = appUss;
        state.counters["window_uss_MiB"] = bareUss;
        state.counters["uss_above_window_MiB"] = appUss - bareUss;
        state.counters["uss_ratio"] = bareUss > 0 ? appUss / bareUss : 0;
        // Anonymous memory (heap, stacks, caches) is what the program decides;
        // the rest are the pages of files it maps.
        const auto anonymous = [](const std::map<std::string, Resident>& mappings) {
            double kib = 0;
            for (const auto& [name, resident] : mappings) {
                if (name.starts_with('[')) {
                    kib += resident.priv;
                }
            }
            return kib / 1024.0;
        };
        state.counters["app_anonymous_uss_MiB"] = anonymous(appMappings);
        state.counters["window_anonymous_uss_MiB"] = anonymous(bareMappings);
        if (std::getenv("KORVAN_BENCH_MEMORY_MAP") != nullptr) {
            PrintResidentAboveWindow(appMappings, bareMappings);
        }
        Stop(app);
        Stop(bare);
        if (!alive) {
            state.SkipWithError("the program or the screen window did not start or ended early");
        }
    }
    Stop(xserver);
}
BENCHMARK(BM_IdleDesktopRunAgainstScreenWindow)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
