/*
 * Turns SIGTERM and SIGINT into a flag and a main loop callback. The handler sets the flag and
 * writes a byte to a pipe; a GLib source on the read end then runs the callback outside signal
 * context. Hold blocks both signals in the calling thread, so one that arrives stays pending until
 * Watch unblocks it, and Pending reports both kinds.
 */
#include "korvan-logic/TerminationSignals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <utility>

#include <glib-unix.h>

#include "kesto-utils/Log.h"

namespace korvan {
namespace {

volatile std::sig_atomic_t gTerminationReceived = 0;
// The pipe's write end, written by the handler; -1 while nobody watches.
volatile std::sig_atomic_t gTerminationWake = -1;

struct TerminationWatch {
    int ends[2] = {-1, -1};
    guint source = 0;
    std::function<void()> onSignal;
};
std::unique_ptr<TerminationWatch> gTerminationWatch;

sigset_t TerminationSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void OnTerminationSignal(int /*signal*/)
{
    const int saved = errno;
    gTerminationReceived = 1;
    if (const int wake = gTerminationWake; wake >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(wake, &byte, 1);
    }
    errno = saved;
}

gboolean OnTerminationWake(gint fd, GIOCondition /*condition*/, gpointer data)
{
    // The read end is non-blocking, so the loop ends once the pipe is empty.
    char bytes[16];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
    auto* watch = static_cast<TerminationWatch*>(data);
    // Returning G_SOURCE_REMOVE destroys the source, so its id is cleared first and EndWatch won't
    // remove it twice.
    watch->source = 0;
    if (watch->onSignal) {
        watch->onSignal();
    }
    return G_SOURCE_REMOVE;
}

void EndWatch()
{
    if (!gTerminationWatch) {
        return;
    }
    // Cleared before the ends are closed, so the handler can't write to a closed or reused
    // descriptor.
    gTerminationWake = -1;
    if (gTerminationWatch->source != 0) {
        g_source_remove(gTerminationWatch->source);
    }
    for (const int end : gTerminationWatch->ends) {
        if (end >= 0) {
            close(end);
        }
    }
    gTerminationWatch.reset();
}

}  // namespace

void TerminationSignals::Watch(std::function<void()> onSignal)
{
    EndWatch();
    gTerminationReceived = 0;
    auto watch = std::make_unique<TerminationWatch>();
    watch->onSignal = std::move(onSignal);
    if (pipe2(watch->ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        watch->source = g_unix_fd_add(watch->ends[0], G_IO_IN, &OnTerminationWake, watch.get());
        gTerminationWake = watch->ends[1];
    } else {
        LOG(ERROR) << "No pipe for the termination signals: " << std::strerror(errno);
    }
    gTerminationWatch = std::move(watch);
    struct sigaction action {};
    action.sa_handler = &OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND restores the default action after the first delivery, so a second SIGTERM ends
    // the process even if the main loop hangs.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    const sigset_t set = TerminationSet();
    // Unblocked last: a signal held until now is delivered at once and needs the handler and pipe
    // in place.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void TerminationSignals::Hold()
{
    const sigset_t set = TerminationSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool TerminationSignals::Pending()
{
    if (gTerminationReceived != 0) {
        return true;
    }
    // A blocked signal never reached the handler, so the flag alone would miss it.
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

}  // namespace korvan
