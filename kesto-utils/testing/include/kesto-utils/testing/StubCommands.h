#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kesto-utils/testing/TempDir.h"

namespace kesto::testing {

// Puts the directory of stub commands (sudo, timedatectl, ifconfig, hwclock,
// systemctl, date) first on PATH for as long as the object lives, so that code
// under test runs them instead of the real ones. Each stub appends its command
// line ("sudo -n date -u --set=@0") to a private log that CommandLines() reads.
// The environment variables it changes are restored on destruction.
class StubCommands {
public:
    StubCommands();
    ~StubCommands();
    StubCommands(const StubCommands&) = delete;
    StubCommands& operator=(const StubCommands&) = delete;

    // The directory holding the stub scripts.
    static std::filesystem::path Directory();

    // Command lines recorded so far, oldest first.
    std::vector<std::string> CommandLines() const;
    void ClearCommandLines() const;

    // Exit code of the stub called command ("sudo", "hwclock", ...).
    void SetExitCode(const std::string& command, int code);

    // Sets an environment variable read by the stubs (for example
    // KORVAN_STUB_TIMEZONE, KORVAN_STUB_ZONES, KORVAN_STUB_IFCONFIG_FILE,
    // KORVAN_STUB_SUDO_EXEC); an empty value in place of a missing one unsets it.
    void SetEnv(const std::string& name, const std::optional<std::string>& value);

    // A scratch directory that lives as long as this object.
    const TempDir& Scratch() const { return scratch_; }

private:
    TempDir scratch_;
    std::string logPath_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kesto::testing
