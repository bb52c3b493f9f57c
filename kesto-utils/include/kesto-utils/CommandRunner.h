#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kesto {

// Outcome of a program run without a shell.
struct ProgramResult {
    // Raw wait status as waitpid(2) reports it: 0 means the program exited with 0.
    int status = 0;
    // Everything the program wrote to its standard output.
    std::string output;

    bool Succeeded() const { return status == 0; }
};

// The one gate through which the instrument starts other programs. The real
// runner is the default; tests install their own (see SystemCommandHelper::SetRunner).
class ICommandRunner {
public:
    virtual ~ICommandRunner() = default;

    // Runs command under "/bin/sh -c" (system(3)); returns the raw wait status,
    // -1 when no shell could be started.
    virtual int Shell(const std::string& command) = 0;

    // Runs command under the shell and returns its whole standard output, or no
    // value when the pipe cannot be opened.
    virtual std::optional<std::string> ShellOutput(const std::string& command) = 0;

    // Runs argv[0] (looked up on PATH when it holds no "/") with the given
    // arguments, no shell involved: no argument is ever interpreted. When input has
    // a value it is written to the program's standard input, which is then closed;
    // otherwise standard input is /dev/null. No value when the program cannot be
    // started (missing, not executable, empty argv).
    virtual std::optional<ProgramResult> Run(const std::vector<std::string>& argv,
                                             const std::optional<std::string>& input) = 0;
};

// The runner that really starts processes. A program it starts is killed
// when this process dies (it waits for each one in the thread that started it).
// Run starts each program in a process group of its own, named to the calling
// thread's ChildProcesses when it has one, and starts none once that has ended.
class CommandRunner : public ICommandRunner {
public:
    int Shell(const std::string& command) override;
    std::optional<std::string> ShellOutput(const std::string& command) override;
    std::optional<ProgramResult> Run(const std::vector<std::string>& argv,
                                     const std::optional<std::string>& input) override;
};

// For runs away from the instrument (the desktop configuration): a command that
// needs root (one run through sudo) starts nothing. It is appended as one line to
// the record file ("shell: " and the text, or "run: " and the arguments, each in
// single quotes) and answered as successful with no output. Every other command
// goes to the runner given (the real one by default).
class PrivilegeRecordingRunner : public ICommandRunner {
public:
    explicit PrivilegeRecordingRunner(std::string recordFile,
                                      std::shared_ptr<ICommandRunner> others = std::make_shared<CommandRunner>());

    int Shell(const std::string& command) override;
    std::optional<std::string> ShellOutput(const std::string& command) override;
    std::optional<ProgramResult> Run(const std::vector<std::string>& argv,
                                     const std::optional<std::string>& input) override;

    // Whether a shell text or an argument vector would run something through sudo.
    static bool IsPrivileged(const std::string& command);
    static bool IsPrivileged(const std::vector<std::string>& argv);

    // Called, after the line is recorded, with the name of a recorded shutdown,
    // poweroff, reboot or halt (argument vectors only): the machine would go down
    // here, so whoever simulates it can end what runs on it. From the calling thread.
    void SetPowerCommandObserver(std::function<void(const std::string& name)> observer);

private:
    void Record(const std::string& line);

    std::string recordFile_;
    std::shared_ptr<ICommandRunner> others_;
    std::mutex mutex_;
    std::function<void(const std::string&)> powerCommandObserver_;
};

}  // namespace kesto
