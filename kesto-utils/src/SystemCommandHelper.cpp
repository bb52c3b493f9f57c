/*
 * Runs external commands through one process-wide, replaceable ICommandRunner. Shell strings go
 * through Exec and ReadCommandOutput, argument lists through Run and ExecArgs; each call fetches
 * the current runner, so a replacement takes effect from the next command. Service control checks
 * the unit name and then uses ExecArgs. Run logs a command that could not start, Exec and ExecArgs
 * log nonzero statuses, and ReadCommandOutput logs nothing itself.
 */
#include "kesto-utils/SystemCommandHelper.h"

#include <mutex>

#include "kesto-utils/Log.h"

namespace kesto {

namespace {

// Guards the pointer in RunnerSlot, not the commands: it is released before a runner is used.
std::mutex runnerMutex;

// Created on first use. Callers must hold runnerMutex while they use the returned reference.
std::shared_ptr<ICommandRunner>& RunnerSlot()
{
    static std::shared_ptr<ICommandRunner> runner = std::make_shared<CommandRunner>();
    return runner;
}

// Adds no quoting, so {"a b"} and {"a", "b"} look alike; the result is for log messages, not for
// execution.
std::string JoinArguments(const std::vector<std::string>& argv)
{
    std::string line;
    for (const auto& arg : argv) {
        if (!line.empty()) {
            line += ' ';
        }
        line += arg;
    }
    return line;
}

// A systemd unit name: letters, digits and "@._:-", not starting with "-" so that
// it can never be read as an option.
bool IsPlainUnitName(const std::string& service)
{
    if (service.empty() || service.front() == '-') {
        return false;
    }
    for (const char c : service) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' ||
                           c == '.' || c == '_' || c == ':' || c == '-';
        if (!plain) {
            return false;
        }
    }
    return true;
}

// Runs the second command only if the first succeeded. False can therefore also mean that the
// first took effect and the second failed; nothing is rolled back. With -n, sudo fails instead of
// waiting for a password.
bool RunServiceCommands(const std::string& service, const char* first, const char* second)
{
    if (!IsPlainUnitName(service)) {
        LOG(ERROR) << "Refusing service name that is not a plain unit name: " << service;
        return false;
    }
    if (SystemCommandHelper::ExecArgs({"sudo", "-n", "/bin/systemctl", first, service}) != 0) {
        return false;
    }
    return SystemCommandHelper::ExecArgs({"sudo", "-n", "/bin/systemctl", second, service}) == 0;
}

const char* const kTimeSyncService = "systemd-timesyncd";

}  // namespace

int SystemCommandHelper::Exec(const std::string& command)
{
    const int status = GetRunner()->Shell(command);
    if (status != 0) {
        LOG(ERROR) << "Could not execute command (err=" << status << "): " << command;
    }
    return status;
}

std::optional<std::string> SystemCommandHelper::ReadCommandOutput(const std::string& command)
{
    return GetRunner()->ShellOutput(command);
}

std::optional<ProgramResult> SystemCommandHelper::Run(const std::vector<std::string>& argv,
                                                      const std::optional<std::string>& input)
{
    auto result = GetRunner()->Run(argv, input);
    if (!result) {
        LOG(ERROR) << "Could not start command: " << JoinArguments(argv);
    }
    return result;
}

int SystemCommandHelper::ExecArgs(const std::vector<std::string>& argv)
{
    const auto result = Run(argv);
    // Run has already logged this case; -1 tells it apart from the status of a program that ran.
    if (!result) {
        return -1;
    }
    if (result->status != 0) {
        LOG(ERROR) << "Could not execute command (err=" << result->status << "): " << JoinArguments(argv);
    }
    return result->status;
}

// Returns an empty string if start is missing, and the rest of the text if end is missing. The
// search for end begins after start: with "inet addr:" at 0 and a space at 18, the result is the 8
// characters from 10.
std::string SystemCommandHelper::GetTextBetween(const std::string& text, const std::string& start,
                                                const std::string& end)
{
    const auto startPos = text.find(start);
    if (startPos == std::string::npos) {
        return {};
    }
    const auto from = startPos + start.size();
    const auto endPos = text.find(end, from);
    if (endPos == std::string::npos) {
        return text.substr(from);
    }
    return text.substr(from, endPos - from);
}

bool SystemCommandHelper::StartAndEnableService(const std::string& service)
{
    return RunServiceCommands(service, "start", "enable");
}

bool SystemCommandHelper::StopAndDisableService(const std::string& service)
{
    return RunServiceCommands(service, "stop", "disable");
}

bool SystemCommandHelper::EnableTimeSyncService()
{
    return StartAndEnableService(kTimeSyncService);
}

bool SystemCommandHelper::DisableTimeSyncService()
{
    return StopAndDisableService(kTimeSyncService);
}

// Null installs a fresh default CommandRunner, so the slot is not left empty. The previous runner
// is returned so that the caller can put it back.
std::shared_ptr<ICommandRunner> SystemCommandHelper::SetRunner(std::shared_ptr<ICommandRunner> runner)
{
    if (!runner) {
        runner = std::make_shared<CommandRunner>();
    }
    std::lock_guard lock(runnerMutex);
    auto previous = std::move(RunnerSlot());
    RunnerSlot() = std::move(runner);
    return previous;
}

std::shared_ptr<ICommandRunner> SystemCommandHelper::GetRunner()
{
    // The returned copy shares ownership, so a runner replaced during a command lives until that
    // command returns.
    std::lock_guard lock(runnerMutex);
    return RunnerSlot();
}

}  // namespace kesto
