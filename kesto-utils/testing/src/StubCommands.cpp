/*
 * Redirects commands to stub scripts through the environment of the process. The constructor puts
 * the stub directory ahead of the old PATH and passes the log path in KORVAN_STUB_LOG. Changes go
 * through SetEnv, which saves what the destructor restores.
 */
#include "kesto-utils/testing/StubCommands.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

namespace kesto::testing {

namespace {

std::optional<std::string> GetEnv(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

void PutEnv(const std::string& name, const std::optional<std::string>& value)
{
    if (value) {
        setenv(name.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
}

}  // namespace

std::filesystem::path StubCommands::Directory()
{
    // A source tree named in the environment wins over the compiled-in path, but only if its stubs
    // directory exists.
    if (const auto source = GetEnv("KORVAN_SOURCE_DIR")) {
        const auto dir = std::filesystem::path(*source) / "kesto-utils" / "testing" / "stubs";
        if (std::filesystem::exists(dir)) {
            return dir;
        }
    }
    // This file lives in testing/src, the stubs in testing/stubs.
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "stubs";
}

// scratch_ is declared before logPath_ and so is ready when the path is formed; keep that order.
StubCommands::StubCommands() : logPath_(scratch_ / "commands.log")
{
    const auto path = GetEnv("PATH");
    SetEnv("PATH", Directory().string() + (path ? ":" + *path : std::string()));
    SetEnv("KORVAN_STUB_LOG", logPath_);
}

StubCommands::~StubCommands()
{
    for (const auto& [name, value] : saved_) {
        PutEnv(name, value);
    }
}

std::vector<std::string> StubCommands::CommandLines() const
{
    std::vector<std::string> lines;
    std::ifstream in(logPath_);
    std::string line;
    // A log that does not exist yet gives an empty list.
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

void StubCommands::ClearCommandLines() const
{
    std::ofstream(logPath_, std::ios::trunc);
}

void StubCommands::SetExitCode(const std::string& command, int code)
{
    std::string name = "KORVAN_STUB_";
    for (const char c : command) {
        // "sudo" leads to KORVAN_STUB_SUDO_STATUS. A dash becomes an underscore because shell
        // variable names cannot contain one.
        name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    SetEnv(name + "_STATUS", std::to_string(code));
}

void StubCommands::SetEnv(const std::string& name, const std::optional<std::string>& value)
{
    // Only the first change of a name saves its value; saving again would replace the original
    // with a value set by the test. A variable that was unset is saved as nullopt, so the
    // destructor unsets it again.
    if (saved_.find(name) == saved_.end()) {
        saved_[name] = GetEnv(name);
    }
    PutEnv(name, value);
}

}  // namespace kesto::testing
