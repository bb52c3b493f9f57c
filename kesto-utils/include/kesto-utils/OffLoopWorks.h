#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace kesto {

// Every thread the program runs beside its main loop, by what it does. A work
// ends by itself (an export, a hash, a sync) and the exit waits for it; a
// service runs until its owner stops it in the teardown (the head link, the
// network, the mesh).
enum class OffLoopKind {
    kWebWork,          // a REST work's long part: exports, backups, restores, filtered reads
    kWebSideTask,      // a REST work's side task (an uploaded archive's check)
    kPasswordHashing,  // a password hashed for the screen
    kFileSystemSync,   // the file systems' sync
    kArchiveWriter,    // archives and memory-stick backups written off the loop
    kApiDocsFiles,     // the Swagger UI's files read at the web server's start
    kWebWatchdog,      // the REST hand-off's time limits
    kNetwork,          // the web server's network threads
    kHeadLink,         // the serial link to the head
    kHeadGateway,      // the head gateway's raw requests
    kAnemometer,       // the anemometer's serial line
    kDirectory,        // the directory (LDAP) requests
    kMeshReceiver,     // the mesh's discovery datagrams in
    kMeshSender,       // the mesh's discovery datagrams out
    kMeshFetch,        // the mesh's store fetches
    kMeshOffer,        // the exit's offer of changes no member has taken yet
    kCount
};

// What a kind is called in the log, and whether it is a service.
const char* OffLoopKindName(OffLoopKind kind);
bool IsOffLoopService(OffLoopKind kind);

// The one owner of every thread beside the main loop: each registers here for
// as long as it runs, with the way to ask it to end. The exit asks the works to
// end and waits for them, with a bound, before it destroys anything they use;
// the owners of the services stop them in the teardown. Whatever still runs
// after that is left to the end of the process (see the program's main).
class OffLoopWorks {
public:
    using Clock = std::chrono::steady_clock;
    // How long the exit waits for the works (a sync of a memory stick that
    // stopped answering must not hold the power-off).
    static constexpr std::chrono::milliseconds kExitWait{5000};

    // Held by the thread (or the code) doing the work, for as long as it runs.
    class Registration {
    public:
        Registration() = default;
        ~Registration() { End(); }
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        // The work has ended: the exit no longer waits for it.
        void End();

    private:
        friend class OffLoopWorks;
        struct Entry;
        Registration(OffLoopWorks* owner, std::list<Entry>::iterator entry) : owner_(owner), entry_(entry) {}
        OffLoopWorks* owner_ = nullptr;
        std::list<Entry>::iterator entry_{};
    };

    // The program's one owner; it is never destroyed, so that a thread left
    // running at the end of the process still finds it.
    static OffLoopWorks& Program();

    // askToEnd is called at most once, from the thread that ends the program
    // (or, for a work that begins after the exit asked, at once from Begin's
    // caller), and must not wait for the work; it may be empty (the work ends
    // by itself).
    [[nodiscard]] Registration Begin(OffLoopKind kind, std::function<void()> askToEnd = {});

    // Asks every work running to end and waits until none is left or the
    // bound has passed. Services are left to their owners. Returns the kinds
    // of the works still running.
    std::vector<OffLoopKind> EndWorks(std::chrono::milliseconds bound);
    // Whether EndWorks has waited: a work's own exit wait then has had its time.
    bool ExitWaited() const;

    // How many of each kind run now, and how many began since the start.
    std::size_t Running(OffLoopKind kind) const;
    std::size_t Begun(OffLoopKind kind) const;
    // "web work 1, head link 1" of every kind running (of every kind, with
    // its count, when every is set); empty when none.
    std::string RunningText(bool every = false) const;

    OffLoopWorks() = default;
    OffLoopWorks(const OffLoopWorks&) = delete;
    OffLoopWorks& operator=(const OffLoopWorks&) = delete;

private:
    void Remove(std::list<Registration::Entry>::iterator entry);

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::list<Registration::Entry> entries_;
    bool exitAsked_ = false;
    bool exitWaited_ = false;
    std::size_t begun_[static_cast<std::size_t>(OffLoopKind::kCount)] = {};
};

struct OffLoopWorks::Registration::Entry {
    OffLoopKind kind;
    std::function<void()> askToEnd;
    bool asked = false;
};

}  // namespace kesto
