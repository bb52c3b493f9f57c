#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto-utils/CommandRunner.h"

namespace kesto::testing {

// A command runner that starts nothing: it records every command and answers
// from what the test configured. Commands() holds shell commands as given and
// program runs as their arguments joined by blanks; Calls() keeps the two apart,
// so a test can tell a program run from a shell text that would read the same.
class RecordingCommandRunner : public ICommandRunner {
public:
    struct Call {
        // A shell text (Shell, ShellOutput) or a program with its arguments (Run).
        bool shell = false;
        // The shell text as its only element, or the arguments as given.
        std::vector<std::string> words;

        bool operator==(const Call&) const = default;
    };

    int Shell(const std::string& command) override;
    std::optional<std::string> ShellOutput(const std::string& command) override;
    std::optional<ProgramResult> Run(const std::vector<std::string>& argv,
                                     const std::optional<std::string>& input) override;

    // Status returned for a command (shell text or joined arguments); 0 otherwise.
    void SetStatus(const std::string& command, int status) { statuses_[command] = status; }
    // Output returned for a command; no value means "cannot be started". Commands
    // without a configured output give empty text.
    void SetOutput(const std::string& command, std::optional<std::string> output) { outputs_[command] = output; }

    const std::vector<std::string>& Commands() const { return commands_; }
    const std::vector<Call>& Calls() const { return calls_; }
    // The standard input given to each program run, in order.
    const std::vector<std::optional<std::string>>& Inputs() const { return inputs_; }

private:
    std::map<std::string, int> statuses_;
    std::map<std::string, std::optional<std::string>> outputs_;
    std::vector<std::string> commands_;
    std::vector<Call> calls_;
    std::vector<std::optional<std::string>> inputs_;
};

// Installs a runner for the scope and puts the previous one back afterwards.
class ScopedCommandRunner {
public:
    explicit ScopedCommandRunner(std::shared_ptr<ICommandRunner> runner);
    ~ScopedCommandRunner();
    ScopedCommandRunner(const ScopedCommandRunner&) = delete;
    ScopedCommandRunner& operator=(const ScopedCommandRunner&) = delete;

private:
    std::shared_ptr<ICommandRunner> previous_;
};

}  // namespace kesto::testing
