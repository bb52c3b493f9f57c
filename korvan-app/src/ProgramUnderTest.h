// The built program, started the way the desktop run starts it: the shipped
// desktop configuration in a directory of its own, its terminal output in a
// file, its system commands reaching recording stubs rather than the machine.

#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-utils/testing/StubCommands.h"
#include "kesto-utils/testing/TempDir.h"

extern char** environ;

namespace korvan::testing {

inline std::string ReadText(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// How long a step of the program may take: under the sanitizers, on a machine
// whose every core is taken (by the other tests and another build), a start or
// an exit that takes seconds alone has been seen to take over a minute, and a
// restart's start more than four at a load of 100. A wait ends as soon as its
// thing happens, so only a failure waits this long.
constexpr std::chrono::seconds kProgramPatience{480};

// Polls until the predicate holds or the time is up.
template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) {
            return predicate();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// How many times what occurs in text.
inline int Occurrences(const std::string& text, const std::string& what)
{
    int seen = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++seen;
    }
    return seen;
}

// Touches RESTART on the error screen again every few seconds until taken()
// holds: a touch that comes while the screen is still being drawn goes
// nowhere, and once the program has taken one, further touches change nothing
// until the run ends.
template <typename Predicate>
bool TouchRestartUntil(Predicate taken)
{
    return WaitFor(
        [&] {
            if (!taken() && std::system("xdotool mousemove 238 210 click 1") != 0) {
                ADD_FAILURE() << "xdotool could not touch the screen";
            }
            return WaitFor(taken, std::chrono::seconds(5));
        },
        kProgramPatience);
}

// The last count lines of a text.
inline std::string LastLines(const std::string& text, std::size_t count)
{
    std::size_t start = text.size();
    for (std::size_t seen = 0; start > 0 && seen <= count; --start) {
        seen += text[start - 1] == '\n' ? 1 : 0;
    }
    return text.substr(start == 0 ? 0 : start + 1);
}

// One GET on the loopback address, the whole answer (status line, headers,
// body) as the server sent it before closing; empty when nothing answered.
inline std::string GetFromLoopback(int port, const std::string& target)
{
    const int socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        return {};
    }
    const timeval limit{30, 0};
    setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (send(socketFd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = recv(socketFd, buffer, sizeof buffer, 0)) > 0;) {
                answer.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    close(socketFd);
    return answer;
}

// Base of a fixture that runs the program (Base: the gtest fixture kind).
template <class Base>
class ProgramUnderTest : public Base {
protected:
    void SetUp() override
    {
        if (std::filesystem::exists("/mnt/config/korvan-app")) {
            GTEST_SKIP() << "this machine has the instrument's configuration directory";
        }
        ASSERT_NE(nullptr, std::getenv("DISPLAY")) << "the test run provides an X server";
        // The shipped desktop configuration, placed by the run script's own step.
        const std::string script = KORVAN_SOURCE_DIR "/scripts/place-desktop-config.sh";
        const std::string directory = config.Path().string();
        char* argv[] = {const_cast<char*>("bash"), const_cast<char*>(script.c_str()),
                        const_cast<char*>(directory.c_str()), nullptr};
        pid_t placing = -1;
        ASSERT_EQ(0, posix_spawnp(&placing, "bash", nullptr, nullptr, argv, environ));
        int status = 0;
        ASSERT_EQ(placing, waitpid(placing, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "placing the desktop configuration";
        ASSERT_TRUE(std::filesystem::exists(config.Path() / "korvan-app-config.json"));
    }

    void TearDown() override
    {
        if (pid > 0 && !HasEnded()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Starts the program in the given working directory (anything it writes
    // relative to it shows up there), with TRACE lines on its terminal too.
    void StartIn(const std::filesystem::path& workingDirectory)
    {
        ended = false;
        pid = Spawn(workingDirectory, "output.txt");
        ASSERT_GT(pid, 0) << KORVAN_APP_BINARY;
    }

    // Spawns one more program with the desktop run's options, its standard
    // output and error in the named file of the output directory; -1 when it
    // could not be started.
    pid_t Spawn(const std::filesystem::path& workingDirectory, const std::string& outputName) const
    {
        const std::vector<std::string> arguments = Arguments();
        std::vector<char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const std::string outputFile = output / outputName;
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
        // Nothing of the test's own beyond these three: what the program holds is its own.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        setenv("KORVAN_LOG_VERBOSE", "1", 1);
        pid_t child = -1;
        const int result = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
        unsetenv("KORVAN_LOG_VERBOSE");
        posix_spawn_file_actions_destroy(&actions);
        return result == 0 ? child : -1;
    }

    // The program and the options the desktop run gives it.
    std::vector<std::string> Arguments() const
    {
        return {KORVAN_APP_BINARY,
                "-d",
                configName.empty() ? config.Path().string() : configName,
                "-dr",
                KORVAN_UI_RESOURCE_DIR,
                "-dl",
                KORVAN_UI_LOCALE_DIR,
                "--desktop"};
    }

    // Whether the program has ended; its wait status is then in endStatus.
    bool HasEnded() const
    {
        if (pid > 0 && !ended && waitpid(pid, &endStatus, WNOHANG) == pid) {
            ended = true;
        }
        return ended;
    }

    std::string Log() const { return ReadText(config.Path() / "korvan-app.log"); }
    // Standard output and error; they also hold what is logged before the log
    // file is set up, and a sanitizer's report.
    std::string Output() const { return ReadText(output.Path() / "output.txt"); }

    kesto::testing::StubCommands stubs;
    kesto::testing::TempDir config;
    // The name the program is given for config (empty: its own path).
    std::string configName;
    kesto::testing::TempDir output;
    pid_t pid = -1;
    mutable bool ended = false;
    mutable int endStatus = 0;
};

}  // namespace korvan::testing
