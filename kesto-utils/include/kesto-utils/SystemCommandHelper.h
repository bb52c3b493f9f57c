#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto-utils/CommandRunner.h"

namespace kesto {

// Runs operating-system commands. Every command of the instrument goes through
// here, so that tests can replace the runner behind it.
//
// The shell forms (Exec, ReadCommandOutput) are for fixed command texts only.
// A command that carries outside input (a setting, a REST value, a file's
// content) must use the argument-vector forms (Run, ExecArgs): nothing in an
// argument is interpreted by a shell.
//
// Every operation blocks its caller until the command has ended.
class SystemCommandHelper {
public:
    SystemCommandHelper() = delete;

    // Runs command through the shell. Returns the raw wait status of system(3):
    // 0 means success, an exit code of 1 gives 256, -1 means no shell could be
    // started. A non-zero status is logged with the command.
    static int Exec(const std::string& command);

    // The whole standard output of command run through the shell; no value when
    // the pipe cannot be opened. The command's status is not looked at.
    static std::optional<std::string> ReadCommandOutput(const std::string& command);

    // Runs a program with the given arguments without a shell (see
    // ICommandRunner::Run). No value, after an error log, when it cannot be started.
    static std::optional<ProgramResult> Run(const std::vector<std::string>& argv,
                                            const std::optional<std::string>& input = std::nullopt);

    // Run without input, returning the raw wait status like Exec (-1 when the
    // program cannot be started); a non-zero status is logged with the arguments.
    static int ExecArgs(const std::vector<std::string>& argv);

    // The text after the first occurrence of start up to the next occurrence of
    // end; the rest of the text when end does not follow; empty when start does
    // not occur.
    static std::string GetTextBetween(const std::string& text, const std::string& start, const std::string& end);

    // "systemctl start" then "enable" (or "stop" then "disable") through
    // "sudo -n"; false at the first failing command. A service name that is not
    // a plain unit name is refused with an error log and runs nothing.
    static bool StartAndEnableService(const std::string& service);
    static bool StopAndDisableService(const std::string& service);

    // The network time synchronisation service "systemd-timesyncd".
    static bool EnableTimeSyncService();
    static bool DisableTimeSyncService();

    // Installs the runner used by every operation above and returns the one it
    // replaces. An empty pointer restores the real runner. Meant for tests; call
    // it while no command is running.
    static std::shared_ptr<ICommandRunner> SetRunner(std::shared_ptr<ICommandRunner> runner);

    // The runner in use.
    static std::shared_ptr<ICommandRunner> GetRunner();
};

}  // namespace kesto
