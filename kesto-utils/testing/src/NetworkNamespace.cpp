/*
 * Forks a child that enters a new network namespace, runs the setup command and then the body, and
 * sends the body's text back through a pipe. The parent reads until end of file, reaps the child
 * and derives both result flags from its exit status: 2 means unavailable, 0 means success.
 */
#include "kesto-utils/testing/NetworkNamespace.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace kesto::testing {
namespace {

constexpr int kUnavailable = 2;

}  // namespace

NetworkNamespaceRun RunInNetworkNamespace(const std::string& setupCommand, const std::function<std::string()>& body)
{
    // A pipe or process that cannot be made is a failure, not a missing namespace.
    NetworkNamespaceRun run{true, false, {}};
    int fds[2];
    if (pipe(fds) != 0) {
        return run;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return run;
    }
    if (pid == 0) {
        close(fds[0]);
        if (unshare(CLONE_NEWNET) != 0 || std::system(setupCommand.c_str()) != 0) {
            _exit(kUnavailable);
        }
        const std::string text = body();
        if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            _exit(1);
        }
        // _exit skips the exit handlers and stdio buffers inherited from the parent.
        _exit(0);
    }
    // With its own write end still open, the parent would never see end of file.
    close(fds[1]);
    char buffer[512];
    ssize_t got;
    // Read before waitpid: a child with more text than the pipe holds blocks in write until
    // someone reads.
    while ((got = read(fds[0], buffer, sizeof(buffer))) > 0) {
        run.output.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.available = !(WIFEXITED(status) && WEXITSTATUS(status) == kUnavailable);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

}  // namespace kesto::testing
