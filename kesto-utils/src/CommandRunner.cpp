#include "kesto-utils/CommandRunner.h"
#include "kesto-utils/ChildProcesses.h"
#include "kesto-utils/Log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kesto {

namespace {

// Closes a descriptor once; -1 means closed.
void CloseFd(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Writes to a pipe whose reader may already be gone without letting SIGPIPE end
// the process: the signal is blocked in this thread for the write and a SIGPIPE
// it raised is consumed before the old mask returns.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t size)
{
    sigset_t pipeSet;
    sigset_t oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);

    ssize_t written = write(fd, data, size);
    const int writeError = errno;
    if (written < 0 && writeError == EPIPE && !wasPending) {
        const timespec noWait{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    errno = writeError;
    return written;
}

// A command gets standard input, output and error and nothing else of this
// program: the logging library opens its files without close-on-exec, and a
// command (sudo, zip) would hold them, or write into them. Marking every
// descriptor above the three close-on-exec changes nothing for this program.
void KeepDescriptorsFromCommands()
{
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
}

// What the child needs between its start and the program's: all of it made
// before the start, as the child shares this process's memory.
struct ChildStart {
    char** args;
    int in;
    int out;
    pid_t parent;
    // The errno of a start that failed, written by the child.
    int error;
};

// The child's side, on a stack of its own in this process's memory while the
// starting thread waits: only system calls, no allocation, no lock. The
// sanitizers' bookkeeping is not for a stack that is not a thread's.
__attribute__((no_sanitize("address", "undefined"))) int RunChild(void* argument)
{
    auto* start = static_cast<ChildStart*>(argument);
    // It is killed when this program dies, so a "zip" of an export never goes
    // on writing for a parent that is gone.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the request above took effect.
    if (getppid() != start->parent) {
        _exit(127);
    }
    // A group of its own: whoever ends the work ends the program with
    // whatever it starts in turn, and a Ctrl+C at the terminal reaches this
    // program alone, which ends its works itself.
    setpgid(0, 0);
    // A handler of this program would run on the shared memory: every caught
    // signal goes back to its default before any is let through, and SIGPIPE
    // too (the program ignores it for itself), then none is blocked.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0) {
            continue;
        }
        if (signal == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
            struct sigaction defaultAction {};
            defaultAction.sa_handler = SIG_DFL;
            sigaction(signal, &defaultAction, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(start->in, STDIN_FILENO) < 0 || dup2(start->out, STDOUT_FILENO) < 0) {
        start->error = errno;
        _exit(127);
    }
    execvp(start->args[0], start->args);
    start->error = errno;
    _exit(127);
}

// Starts the child as vfork does: it runs in this process's memory, with no
// copy of it (a fork of a large program costs a copy of its page tables and a
// fault at each page written afterwards, and runs the allocator's fork
// handlers), while this thread waits until it has started the program or
// failed. Every signal stays blocked in this thread meanwhile, so no handler
// runs on the child's stack before it has reset them. -1 when no child starts.
pid_t StartChild(ChildStart& start)
{
    constexpr std::size_t kStackBytes = 256 * 1024;
    void* stack = mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        start.error = errno;
        return -1;
    }
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    const pid_t pid = clone(&RunChild, static_cast<char*>(stack) + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD,
                            &start);
    const int cloneError = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    munmap(stack, kStackBytes);
    if (pid < 0) {
        start.error = cloneError;
    }
    return pid;
}

}  // namespace

int CommandRunner::Shell(const std::string& command)
{
    KeepDescriptorsFromCommands();
    return std::system(command.c_str());
}

std::optional<std::string> CommandRunner::ShellOutput(const std::string& command)
{
    KeepDescriptorsFromCommands();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    char buffer[128];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        output += buffer;
    }
    pclose(pipe);
    return output;
}

std::optional<ProgramResult> CommandRunner::Run(const std::vector<std::string>& argv,
                                                const std::optional<std::string>& input)
{
    if (argv.empty() || argv.front().empty()) {
        return std::nullopt;
    }
    // The work that runs it has been asked to end: nothing more starts for it.
    ChildProcesses* const owner = ChildProcesses::Current();
    if (owner != nullptr && owner->Ended()) {
        LOG(INFO) << "Not started, its work is ending: " << argv.front();
        return std::nullopt;
    }
    // Test runs set the flag: a real shut-down would stop the machine running them.
    if (std::getenv("KORVAN_REFUSE_POWER_COMMANDS") != nullptr) {
        for (const auto& arg : argv) {
            const auto name = arg.substr(arg.rfind('/') + 1);
            if (name == "shutdown" || name == "poweroff" || name == "reboot" || name == "halt") {
                LOG(ERROR) << "Refused under test: " << arg;
                return std::nullopt;
            }
        }
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    int outPipe[2] = {-1, -1};
    int inPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    if (input && pipe2(inPipe, O_CLOEXEC) != 0) {
        CloseFd(outPipe[0]);
        CloseFd(outPipe[1]);
        return std::nullopt;
    }

    const int in = input ? inPipe[0] : open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        CloseFd(outPipe[0]);
        CloseFd(outPipe[1]);
        CloseFd(inPipe[1]);
        return std::nullopt;
    }
    KeepDescriptorsFromCommands();
    ChildStart start{args.data(), in, outPipe[1], getpid(), 0};
    const pid_t pid = StartChild(start);
    if (!input) {
        close(in);
    }
    CloseFd(outPipe[1]);
    CloseFd(inPipe[0]);
    if (pid < 0 || start.error != 0) {
        if (pid > 0) {
            // The program could not be started: as posix_spawn reports it.
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        CloseFd(outPipe[0]);
        CloseFd(inPipe[1]);
        return std::nullopt;
    }

    // Killed at once when the work was asked to end meanwhile.
    const bool owned = owner != nullptr && owner->Started(pid);

    ProgramResult result;
    size_t inputOffset = 0;
    if (inPipe[1] >= 0 && input->empty()) {
        CloseFd(inPipe[1]);
    }
    if (inPipe[1] >= 0) {
        fcntl(inPipe[1], F_SETFL, fcntl(inPipe[1], F_GETFL) | O_NONBLOCK);
    }
    // Feed the input and collect the output together, so that neither side can
    // fill its pipe and wait for the other.
    while (outPipe[0] >= 0) {
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {inPipe[1], POLLOUT, 0}};
        const nfds_t count = inPipe[1] >= 0 ? 2 : 1;
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (count == 2 && fds[1].revents != 0) {
            const ssize_t written =
                WriteWithoutSigpipe(inPipe[1], input->data() + inputOffset, input->size() - inputOffset);
            if (written > 0) {
                inputOffset += static_cast<size_t>(written);
            }
            if ((written < 0 && errno != EAGAIN && errno != EINTR) || inputOffset >= input->size()) {
                CloseFd(inPipe[1]);
            }
        }
        if (fds[0].revents != 0) {
            char buffer[4096];
            const ssize_t got = read(outPipe[0], buffer, sizeof(buffer));
            if (got > 0) {
                result.output.append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                CloseFd(outPipe[0]);
            }
        }
    }
    CloseFd(outPipe[0]);
    CloseFd(inPipe[1]);

    if (owned) {
        // Out of the owner's list before it is reaped: until then its number
        // is its own, and the owner may still kill its group.
        siginfo_t ended{};
        while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        owner->Finished(pid);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = -1;
            break;
        }
    }
    result.status = status;
    return result;
}

namespace {

bool IsWordCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

std::string Quoted(const std::string& argument)
{
    std::string text = "'";
    for (const char c : argument) {
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

}  // namespace

PrivilegeRecordingRunner::PrivilegeRecordingRunner(std::string recordFile, std::shared_ptr<ICommandRunner> others) :
    recordFile_(std::move(recordFile)), others_(others ? std::move(others) : std::make_shared<CommandRunner>())
{
}

bool PrivilegeRecordingRunner::IsPrivileged(const std::string& command)
{
    // Any word "sudo" in the text counts, wherever the shell would meet it.
    constexpr std::string_view word = "sudo";
    for (std::size_t at = command.find(word); at != std::string::npos; at = command.find(word, at + 1)) {
        const bool startsWord = at == 0 || !IsWordCharacter(command[at - 1]);
        const std::size_t end = at + word.size();
        const bool endsWord = end == command.size() || !IsWordCharacter(command[end]);
        if (startsWord && endsWord) {
            return true;
        }
    }
    return false;
}

bool PrivilegeRecordingRunner::IsPrivileged(const std::vector<std::string>& argv)
{
    if (argv.empty()) {
        return false;
    }
    const std::string& program = argv.front();
    const auto slash = program.rfind('/');
    return (slash == std::string::npos ? program : program.substr(slash + 1)) == "sudo";
}

void PrivilegeRecordingRunner::Record(const std::string& line)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const int fd = open(recordFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t result = write(fd, text.data() + written, text.size() - written);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            break;
        }
        written += static_cast<std::size_t>(result);
    }
    close(fd);
}

int PrivilegeRecordingRunner::Shell(const std::string& command)
{
    if (!IsPrivileged(command)) {
        return others_->Shell(command);
    }
    Record("shell: " + command);
    return 0;
}

std::optional<std::string> PrivilegeRecordingRunner::ShellOutput(const std::string& command)
{
    if (!IsPrivileged(command)) {
        return others_->ShellOutput(command);
    }
    Record("shell: " + command);
    return std::string();
}

std::optional<ProgramResult> PrivilegeRecordingRunner::Run(const std::vector<std::string>& argv,
                                                           const std::optional<std::string>& input)
{
    if (!IsPrivileged(argv)) {
        return others_->Run(argv, input);
    }
    std::string line = "run:";
    for (const auto& argument : argv) {
        line += " " + Quoted(argument);
    }
    Record(line);
    std::function<void(const std::string&)> observer;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        observer = powerCommandObserver_;
    }
    if (observer) {
        for (const auto& argument : argv) {
            const std::string name = argument.substr(argument.rfind('/') + 1);
            if (name == "shutdown" || name == "poweroff" || name == "reboot" || name == "halt") {
                observer(name);
                break;
            }
        }
    }
    return ProgramResult{};
}

void PrivilegeRecordingRunner::SetPowerCommandObserver(std::function<void(const std::string& name)> observer)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    powerCommandObserver_ = std::move(observer);
}

}  // namespace kesto
