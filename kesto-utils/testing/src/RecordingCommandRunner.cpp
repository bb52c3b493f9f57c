/*
 * Records each command and then answers from two maps keyed by the command text. Shell consults
 * only the statuses, ShellOutput only the outputs, and Run both of them. The scoped class swaps
 * the runner held by SystemCommandHelper.
 */
#include "kesto-utils/testing/RecordingCommandRunner.h"

#include "kesto-utils/SystemCommandHelper.h"

namespace kesto::testing {

int RecordingCommandRunner::Shell(const std::string& command)
{
    commands_.push_back(command);
    calls_.push_back({true, {command}});
    const auto found = statuses_.find(command);
    return found == statuses_.end() ? 0 : found->second;
}

std::optional<std::string> RecordingCommandRunner::ShellOutput(const std::string& command)
{
    commands_.push_back(command);
    calls_.push_back({true, {command}});
    const auto found = outputs_.find(command);
    return found == outputs_.end() ? std::optional<std::string>(std::string()) : found->second;
}

std::optional<ProgramResult> RecordingCommandRunner::Run(const std::vector<std::string>& argv,
                                                         const std::optional<std::string>& input)
{
    std::string line;
    for (const auto& arg : argv) {
        // {"ip", "link"} is looked up as "ip link". The single argument "ip link" gives the same
        // key, but calls_ still shows the difference.
        line += (line.empty() ? "" : " ") + arg;
    }
    commands_.push_back(line);
    calls_.push_back({false, argv});
    inputs_.push_back(input);
    ProgramResult result;
    const auto status = statuses_.find(line);
    result.status = status == statuses_.end() ? 0 : status->second;
    const auto output = outputs_.find(line);
    if (output != outputs_.end()) {
        // A configured entry without a value means the program cannot be started, and it wins over
        // a configured status.
        if (!output->second) {
            return std::nullopt;
        }
        result.output = *output->second;
    }
    return result;
}

// SetRunner returns the runner it replaces, and previous_ keeps it for the destructor. Nested
// scopes must end in reverse order to restore the right one.
ScopedCommandRunner::ScopedCommandRunner(std::shared_ptr<ICommandRunner> runner)
    : previous_(SystemCommandHelper::SetRunner(std::move(runner)))
{
}

ScopedCommandRunner::~ScopedCommandRunner()
{
    SystemCommandHelper::SetRunner(previous_);
}

}  // namespace kesto::testing
