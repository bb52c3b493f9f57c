#include "korvan-logic/user/MeshSyncController.h"

#include <set>

#include "kesto-utils/Log.h"

namespace korvan::user {

MeshSyncController::MeshSyncController(std::shared_ptr<kesto::mesh::IMeshService> mesh,
                                       sigc::slot<void(const Entries&)> applyTrigger) :
    mesh_(std::move(mesh)),
    applyTrigger_(std::move(applyTrigger)),
    link_(std::make_shared<Link>())
{
    Glib::init();
    link_->controller = this;
    dispatcher_.connect(sigc::mem_fun(*this, &MeshSyncController::ProcessSyncedData));
    if (mesh_) {
        // The lock also keeps two hand-overs from overlapping.
        mesh_->AddSyncCallback([link = link_] {
            const std::lock_guard<std::mutex> lock(link->mutex);
            if (link->controller != nullptr) {
                link->controller->OnMeshSyncFinished();
            }
        });
    }
}

MeshSyncController::~MeshSyncController()
{
    // A pass waiting for the main loop, which is here and never comes to it,
    // is let go first; then the callback in progress ends before the members go.
    EndHandOvers();
    retry_.disconnect();
    const std::lock_guard<std::mutex> lock(link_->mutex);
    link_->controller = nullptr;
}

void MeshSyncController::EndHandOvers()
{
    const std::lock_guard<std::mutex> lock(stateMutex_);
    ending_ = true;
    if (!fulfilled_) {
        fulfilled_ = true;
        promise_.set_value();
    }
}

void MeshSyncController::SetMeshDataGetter(sigc::slot<Entries()> getter)
{
    dataGetter_ = std::move(getter);
    // A new list: nothing was handed to it yet.
    Forget();
}

void MeshSyncController::Enable()
{
    if (enabled_) {
        return;
    }
    LOG(INFO) << "Enabling mesh synchronization with site ID" << (mesh_ ? mesh_->GetSiteId() : std::string());
    enabled_ = true;
    if (mesh_) {
        mesh_->Start();
    }
}

void MeshSyncController::Disable()
{
    if (!enabled_) {
        return;
    }
    LOG(INFO) << "Disabling mesh synchronization";
    enabled_ = false;
    known_.clear();
    leftOut_ = 0;
    retry_.disconnect();
    unshared_ = false;
    refusedHash_.clear();
    {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        handedHash_.clear();
    }
    if (mesh_) {
        mesh_->Stop();
    }
}

void MeshSyncController::Forget()
{
    known_.clear();
    leftOut_ = 0;
    retry_.disconnect();
    unshared_ = false;
    refusedHash_.clear();
    const std::lock_guard<std::mutex> lock(stateMutex_);
    handedHash_.clear();
}

void MeshSyncController::UpdateMeshData()
{
    if (!enabled_) {
        return;
    }
    LOG(INFO) << "Updating mesh data";
    if (!mesh_ || !dataGetter_ || !*dataGetter_ || dataGetter_->blocked()) {
        return;
    }
    std::size_t refused = 0;
    std::string firstRefused;
    for (const auto& entry : (*dataGetter_)()) {
        if (!entry) {
            continue;
        }
        known_[entry->key] = entry->value;
        if (!mesh_->SetEntry(entry) && refused++ == 0) {
            firstRefused = entry->key;
        }
    }
    const bool unshared = refused > 0;
    // A change the store could not take (it was full, or filled between the
    // route's check and here) is offered again until it is shared: after
    // each pass with a peer, and every few seconds, as room may come without
    // a pass. Not while the store stays as it was when it refused: it would
    // refuse again, and a list of thousands of users given to it every few
    // seconds, as after a merge that left some of them out for good, costs
    // the main loop much for nothing.
    if (unshared && !retry_.connected()) {
        LOG(WARNING) << "Changes of this instrument's users wait until the site's store can take them";
        retry_ = Glib::signal_timeout().connect_seconds(
            [this] {
                if (!mesh_ || mesh_->GetStoreHash() != refusedHash_) {
                    UpdateMeshData();
                }
                return unshared_.load();
            },
            kRetrySeconds);
    } else if (!unshared && unshared_) {
        LOG(INFO) << "Every change of this instrument's users is in the site's store again";
    }
    unshared_ = unshared;
    refusedHash_ = unshared ? mesh_->GetStoreHash() : std::string();
    TellLeftOut(refused, firstRefused);
    // The store may hold what the list lacks: the site's changes made while
    // this list was restored alone, joined or put back, which the store kept
    // or merged over the list's older records. Every instrument then serves
    // one hash and nothing is fetched, so the list takes them here.
    HandOver();
}

void MeshSyncController::OnMeshSyncFinished()
{
    if (!enabled_) {
        LOG(ERROR) << "Mesh synced while service is disabled";
        return;
    }
    const std::string hash = mesh_ ? mesh_->GetStoreHash() : std::string();
    std::future<void> future;
    {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        if (ending_ || (!hash.empty() && hash == handedHash_ && !unshared_)) {
            return;
        }
        processingStarted_ = false;
        ++generation_;
        promise_ = std::promise<void>();
        fulfilled_ = false;
        future = promise_.get_future();
        queued_.push_back(generation_);
    }
    dispatcher_.emit();
    if (future.wait_for(timeout_.load()) == std::future_status::ready) {
        LOG(INFO) << (ending_ ? "Mesh sync data not handed to the user list: the program ends"
                              : "Processing of mesh sync data finished");
        return;
    }
    if (!processingStarted_) {
        LOG(ERROR) << "Processing of mesh sync data never started";
    }
}

void MeshSyncController::ProcessSyncedData()
{
    std::uint64_t generation = 0;
    {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        if (!queued_.empty()) {
            generation = queued_.front();
            queued_.pop_front();
        }
        if (generation == generation_) {
            processingStarted_ = true;
        }
    }
    if (!enabled_) {
        // Handed over before synchronisation was turned off: the list is this
        // instrument's own until it is on again (a restore made meanwhile
        // replaces it), and what the site holds is merged then.
        LOG(INFO) << "Mesh synchronization is off: synchronized mesh data handed over before is not applied";
        const std::lock_guard<std::mutex> lock(stateMutex_);
        if (generation == generation_ && !fulfilled_) {
            fulfilled_ = true;
            promise_.set_value();
        }
        return;
    }
    if (unshared_) {
        UpdateMeshData();
    } else if (!HandOver().empty()) {
        // A merge left records of the list out of the store for older ones
        // of a peer's: they stay in the list, and are given to the store
        // again until it takes them.
        UpdateMeshData();
    }
    const std::lock_guard<std::mutex> lock(stateMutex_);
    if (generation == generation_ && !fulfilled_) {
        fulfilled_ = true;
        promise_.set_value();
    }
}

void MeshSyncController::TellLeftOut(std::size_t lacking, const std::string& first)
{
    if (lacking == leftOut_) {
        return;
    }
    leftOut_ = lacking;
    if (lacking == 0) {
        LOG(INFO) << "The site's store holds every user of this instrument as this instrument holds it";
    } else {
        LOG(WARNING) << "The site's store lacks " << lacking << " of this instrument's users as it holds them, such as "
                     << first << " (the store holds the most it may, and older users of the site went first): they "
                        "stay in this instrument's list and are offered to the store again";
    }
    if (leftOutCallback_) {
        leftOutCallback_(lacking, first);
    }
}

std::vector<std::string> MeshSyncController::HandOver()
{
    if (!mesh_) {
        return {};
    }
    const std::string hash = mesh_->GetStoreHash();
    {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        if (!hash.empty() && hash == handedHash_) {
            return {};
        }
    }
    LOG(INFO) << "Processing synchronized mesh data";
    Entries entries;
    std::set<std::string> held;
    for (auto& entry : mesh_->GetEntries()) {
        if (!entry) {
            continue;
        }
        held.insert(entry->key);
        auto [known, added] = known_.try_emplace(entry->key, entry->value);
        if (added || known->second != entry->value) {
            known->second = entry->value;
            entries.push_back(std::move(entry));
        }
    }
    if (!applyTrigger_) {
        LOG(ERROR) << "Trigger not callable!";
    } else if (!applyTrigger_.blocked()) {
        applyTrigger_(entries);
    }
    {
        const std::lock_guard<std::mutex> lock(stateMutex_);
        handedHash_ = hash;
    }
    // Given to the store or taken from it before, and gone from it since:
    // the list gives its own again (UpdateMeshData).
    std::vector<std::string> lacking;
    for (auto known = known_.begin(); known != known_.end();) {
        if (held.count(known->first) == 0) {
            lacking.push_back(known->first);
            known = known_.erase(known);
        } else {
            ++known;
        }
    }
    return lacking;
}

}  // namespace korvan::user
