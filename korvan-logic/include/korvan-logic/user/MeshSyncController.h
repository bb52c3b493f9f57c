#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <glibmm/dispatcher.h>
#include <glibmm/init.h>
#include <glibmm/main.h>
#include <sigc++/sigc++.h>

#include "korvan-logic/mesh-lib/MeshService.h"

namespace korvan::user {

// Keeps the local user list a view of the mesh store. Outwards it writes
// every local user as one store entry, and hands the store's merged records
// back to the list at once, so a list restored alone, joined or put back takes
// what the store holds beyond it even when nothing is fetched afterwards.
// After each synchronisation pass (on the mesh's thread) it hands the work to
// the main loop and waits for it up to a time-out. Each pass carries a
// generation number and only its own hand-over fulfils its promise, so a late
// hand-over never fulfils one twice.
class MeshSyncController : public sigc::trackable {
public:
    using Entries = std::vector<std::shared_ptr<kesto::mesh::MeshEntry>>;
    static constexpr std::chrono::milliseconds kDefaultHandOverTimeout{5000};
    // How often changes the site's store could not take are offered again.
    static constexpr unsigned int kRetrySeconds = 5;

    // Built on the main loop, whose context receives the hand-overs.
    MeshSyncController(std::shared_ptr<kesto::mesh::IMeshService> mesh, sigc::slot<void(const Entries&)> applyTrigger);
    ~MeshSyncController();

    // A new list (after a mode change): nothing is taken as handed to it.
    void SetMeshDataGetter(sigc::slot<Entries()> getter);
    void Enable();
    void Disable();
    bool IsEnabled() const { return enabled_; }
    // Main loop: the list's records into the store, then the store's records
    // that differ from what the list holds into the list. A record the store
    // cannot take is given again until it takes it.
    void UpdateMeshData();
    // The instrument left its site: what the list last took or gave, and the
    // hash last handed over, belong to it and are forgotten.
    void Forget();
    // Main loop, as the program ends, before the mesh's threads are joined:
    // no pass waits for a hand-over any more (the loop that would make it is
    // ending), neither one waiting now nor one begun later.
    void EndHandOvers();
    // Mesh thread.
    void OnMeshSyncFinished();
    // Main loop.
    void ProcessSyncedData();
    void SetHandOverTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    // Main loop, when the number of this instrument's records that the
    // site's store lacks, or lacks as the list holds them, changes (a merge
    // left them out for older ones, or the store is full): how many, and the
    // first of them. They stay in the list and are offered to the store
    // again.
    void SetLeftOutCallback(std::function<void(std::size_t count, const std::string& first)> callback)
    {
        leftOutCallback_ = std::move(callback);
    }

private:
    // Main loop, synchronisation on: the store's entries that changed since the
    // list last took or gave them go to the apply trigger; nothing when the
    // store's hash is the one last handed over. The keys handed or given
    // before that the store no longer holds (a merge left them out), in key
    // order; they are forgotten as given.
    std::vector<std::string> HandOver();
    // Main loop: says (log, leftOutCallback_) how many of the list's records
    // the store lacks (or lacks as the list holds them), when that changed
    // since last said.
    void TellLeftOut(std::size_t lacking, const std::string& first);

    std::shared_ptr<kesto::mesh::IMeshService> mesh_;
    sigc::slot<void(const Entries&)> applyTrigger_;
    std::optional<sigc::slot<Entries()>> dataGetter_;
    std::atomic<bool> enabled_{false};
    std::atomic<bool> ending_{false};
    std::mutex stateMutex_;
    std::atomic<bool> processingStarted_{false};
    std::promise<void> promise_;
    std::uint64_t generation_ = 0;
    bool fulfilled_ = true;
    std::deque<std::uint64_t> queued_;
    std::atomic<std::chrono::milliseconds> timeout_{kDefaultHandOverTimeout};
    Glib::Dispatcher dispatcher_;
    // Main loop: each entry's value as the list last took or gave it, so a
    // hand-over passes on only the entries that changed since.
    std::map<std::string, std::string> known_;
    // The store's hash when the main loop last took its entries (under
    // stateMutex_): a pass that finds it unchanged hands nothing over, so an
    // unchanged store costs the main loop nothing, and a hand-over that was
    // lost is made again at the next pass.
    std::string handedHash_;
    // Shared with the callback given to the mesh: cleared when the controller
    // goes, under the lock the callback holds while it runs.
    struct Link {
        std::mutex mutex;
        MeshSyncController* controller = nullptr;
    };
    std::shared_ptr<Link> link_;
    // Set (main loop; read on the mesh thread) while a change of the list
    // is not in the store: the next pass gives the list to the store again,
    // and the retry does so after kRetrySeconds.
    std::atomic<bool> unshared_{false};
    sigc::connection retry_;
    // Main loop: the store's hash just after the list's last offer it
    // refused part of; the retry offers nothing while the store keeps it.
    std::string refusedHash_;
    std::function<void(std::size_t, const std::string&)> leftOutCallback_;
    std::size_t leftOut_ = 0;  // main loop: as last told
};

}  // namespace korvan::user
