#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace kesto::testing {

// Whether a file whose path contains the text is mapped into this process:
// for tests of libraries that are loaded only on first use.
inline bool IsMapped(const std::string& text)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// For tests of what a process has loaded, which earlier tests of the same
// process would spoil: true in a new process of this test program that runs
// only the calling test. Anywhere else it starts that process, waits for it and
// fails the calling test when it fails, and answers false.
inline bool InFreshProcess()
{
    constexpr const char* kMarker = "KESTO_TEST_IN_FRESH_PROCESS";
    if (std::getenv(kMarker) != nullptr) {
        return true;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::string program = "/proc/self/exe";
    std::vector<char*> argv{program.data(), filter.data(), nullptr};
    std::vector<std::string> variables{std::string(kMarker) + "=1"};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        variables.emplace_back(*variable);
    }
    std::vector<char*> envp;
    for (auto& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        ADD_FAILURE() << "unable to start a fresh process of the test program";
        return false;
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test failed in its fresh process (above)";
    return false;
}

}  // namespace kesto::testing
