#include "korvan-logic/mesh-lib/MeshService.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>

#include "kesto-linux/Iptables.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/OffLoopWorks.h"
#include "korvan-logic/mesh-lib/DiscoveryReceiver.h"
#include "korvan-logic/mesh-lib/DiscoverySender.h"
#include "korvan-logic/mesh-lib/MeshAuth.h"
#include "korvan-logic/mesh-lib/Store.h"
#include "korvan-logic/mesh-lib/StoreSynchronizer.h"

namespace kesto::mesh {
namespace {

// Hosts not heard from for ten send intervals (at least five minutes) are
// forgotten.
std::chrono::seconds HostLifetime(std::chrono::seconds interval)
{
    return std::max<std::chrono::seconds>(10 * interval, std::chrono::minutes(5));
}

// A claimed clock farther than this from ours is not measured: a clock that
// far off is broken or made up, and three made-up ones ten years behind would
// move the site's clock by five. Wide enough for a clock set a year wrong,
// whose passwords still count from their dates as the others read them.
constexpr std::int64_t kClockSkewWindow = 400LL * 24 * 3600;

// An address whose clock is left out of the measure is logged once per this.
constexpr std::chrono::hours kSkewLogPeriod{1};

// The addresses logged so, with when (the program runs one mesh service).
std::mutex skewMutex;
std::map<std::string, std::chrono::steady_clock::time_point> skewLogged;

}  // namespace

MeshService::MeshService(const MeshServiceSettings& settings, std::shared_ptr<korvan::web::WebServer> webServer) :
    settings_(settings), hasRestServer_(webServer != nullptr), webServer_(std::move(webServer)),
    auth_(std::make_shared<MeshAuth>())
{
    store_ = std::make_shared<Store>();
    synchronizer_ = std::make_shared<StoreSynchronizer>(store_, std::make_unique<StoreSyncHttpRequestExecutor>(),
                                                        settings_.restPort, auth_);
    sender_ = std::make_shared<DiscoverySender>(store_, settings_.discoveryPort, settings_.discoverySendInterval);
    sender_->SetAuth(auth_);
    DiscoveryReceiver::Options options;
    options.hostLifetime = HostLifetime(settings_.discoverySendInterval);
    options.auth = auth_;
    // The binding is dropped with the synchroniser (a sigc::trackable).
    receiver_ = std::make_shared<DiscoveryReceiver>(settings_.discoveryReceiveTimeout,
                                                    settings_.discoveryListenPort.value_or(settings_.discoveryPort),
                                                    sigc::mem_fun(*synchronizer_, &StoreSynchronizer::Enqueue),
                                                    std::move(options));
    // A store a fetch changed is announced at once: the members that lack
    // it fetch it within moments, and the member it came from learns that
    // its change was taken.
    synchronizer_->AddSyncCallback([this] {
        const std::string hash = store_->GetHash();
        const std::lock_guard lock(announcedMutex_);
        if (hash != announced_) {
            announced_ = hash;
            sender_->SendSoon();
        }
    });
}

MeshService::~MeshService()
{
    // The firewall is left as it is: the composition root closes every chain
    // when the application ends.
    Shutdown();
}

void MeshService::Shutdown()
{
    if (shutDown_) {
        return;
    }
    shutDown_ = true;
    startWaiting_ = false;
    EndOffer();
    // The receiver first: it hands peers to the synchroniser.
    receiver_->Stop();
    sender_->Stop();
    synchronizer_->Shutdown();
    LOG(INFO) << "Mesh threads stopped";
}

void MeshService::Start()
{
    if (shutDown_) {
        return;
    }
    if (!auth_->HasSecret()) {
        LOG(ERROR) << "Mesh synchronization needs the site secret, which this instrument does not hold; not started";
        return;
    }
    if (!kesto::iptables::AllowMeshAccess()) {
        LOG(ERROR) << "Unable to open firewall for mesh synchronization";
        return;
    }
    if (hasRestServer_ && !serverStarted_) {
        LOG(INFO) << "Mesh discovery starts once the REST server listens";
        startWaiting_ = true;
        return;
    }
    sender_->Start();
    receiver_->Start();
}

void MeshService::OnRestServerStarted()
{
    serverStarted_ = true;
    if (startWaiting_ && !shutDown_) {
        startWaiting_ = false;
        sender_->Start();
        receiver_->Start();
    }
}

void MeshService::Stop()
{
    startWaiting_ = false;
    if (!kesto::iptables::BlockMeshAccess()) {
        LOG(ERROR) << "Unable to close firewall for mesh synchronization";
        return;
    }
    sender_->Stop();
    receiver_->Stop();
    synchronizer_->Stop();
}

void MeshService::OfferUntakenChanges(std::chrono::milliseconds bound)
{
    if (shutDown_ || offerThread_.joinable() || !IsRunning()) {
        return;
    }
    const std::string hash = store_->GetHash();
    if (const auto holder = MemberHolding(hash)) {
        LOG(INFO) << "The mesh store's changes are held by " << *holder << " already";
        return;
    }
    const std::string siteId = receiver_->GetSiteId();
    const auto hosts = receiver_->GetDiscoveredHosts();
    const auto members = std::count_if(hosts.begin(), hosts.end(),
                                       [&siteId](const DiscoveredHost& host) { return host.GetSiteId() == siteId; });
    if (members == 0) {
        LOG(INFO) << "No member of the site was heard: the mesh store's last changes are offered to none";
        return;
    }
    LOG(INFO) << "Offering the mesh store's last changes to the " << members
              << " member(s) heard, waiting at most " << bound.count() << " ms for one to take them";
    auto work = kesto::OffLoopWorks::Program().Begin(kesto::OffLoopKind::kMeshOffer);
    offerThread_ = std::thread([this, bound, work = std::move(work)]() mutable {
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + bound;
        std::unique_lock lock(offerMutex_);
        while (!offerEnd_) {
            // The sender sends at most one datagram a second, however often asked.
            sender_->SendSoon();
            const auto now = std::chrono::steady_clock::now();
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
            // A merge may change the store meanwhile: what counts is the
            // store as it is now.
            if (const auto holder = MemberHolding(store_->GetHash())) {
                LOG(INFO) << "The mesh store's last changes were taken by " << *holder << " after " << waited
                          << " ms";
                break;
            }
            if (now >= deadline) {
                LOG(WARNING) << "No member of the site took the mesh store's last changes within " << bound.count()
                             << " ms: they are on no other instrument until this one runs again";
                break;
            }
            offerWake_.wait_until(lock, std::min(now + std::chrono::milliseconds(20), deadline),
                                  [this] { return offerEnd_; });
        }
        work.End();
    });
}

std::optional<std::string> MeshService::MemberHolding(const std::string& hash) const
{
    const std::string siteId = receiver_->GetSiteId();
    for (const DiscoveredHost& host : receiver_->GetDiscoveredHosts()) {
        if (host.GetSiteId() == siteId && host.GetHash() == hash) {
            return host.GetIpAddress();
        }
    }
    return std::nullopt;
}

void MeshService::EndOffer()
{
    {
        const std::lock_guard lock(offerMutex_);
        offerEnd_ = true;
    }
    offerWake_.notify_all();
    if (offerThread_.joinable()) {
        offerThread_.join();
    }
}

bool MeshService::IsRunning() const
{
    return sender_->IsRunning() && receiver_->IsRunning();
}

std::string MeshService::GetSiteId()
{
    const std::string sent = sender_->GetSiteId();
    const std::string received = receiver_->GetSiteId();
    if (sent != received) {
        LOG(ERROR) << "Site-ID of DiscoverySender ('" << sent << "') and DiscoveryReceiver ('" << received
                   << "') differ, returning Site-ID of DiscoverySender ...";
    }
    return sent;
}

void MeshService::SetSiteId(const std::string& siteId)
{
    LOG(INFO) << "Setting site-ID: '" << siteId << "' ...";
    sender_->SetSiteId(siteId);
    receiver_->SetSiteId(siteId);
}

void MeshService::SetSiteSecret(const std::string& secret)
{
    auth_->SetSecret(secret);
}

void MeshService::AddSyncCallback(sigc::slot<void()> callback)
{
    synchronizer_->AddSyncCallback(std::move(callback));
}

bool MeshService::SetEntry(std::shared_ptr<MeshEntry> entry)
{
    // Every member takes the whole store: a change that would take it past
    // what they take stays on this instrument (a change the store cannot
    // take now is offered again once it can; one larger than any entry may
    // be never fits).
    if (entry && !Store::EntryFits(entry->key, entry->value)) {
        LOG(ERROR) << "The change of " << entry->key << " holds " << entry->key.size() + entry->value.size()
                   << " bytes, more than the " << Store::kMaxEntryBytes
                   << " an entry of a site's store may: it is not shared with the site";
    } else if (entry && !store_->Set(entry->key, entry->value, entry->modificationTime)) {
        const std::lock_guard lock(unsharedMutex_);
        if (unsharedSaid_.insert(entry->key).second) {
            LOG(ERROR) << "The mesh store holds " << store_->Count() << " entries (" << store_->AnswerBytes()
                       << " bytes), the most a site's store may hold (" << Store::kMaxEntries << ", "
                       << Store::kMaxAnswerBytes << "): the change of " << entry->key
                       << " is not shared with the site until the store can take it";
        }
        return false;
    } else if (entry) {
        {
            const std::lock_guard lock(unsharedMutex_);
            unsharedSaid_.erase(entry->key);
        }
        // Announced at once, not at the next interval: the members fetch it
        // within moments.
        sender_->SendSoon();
    }
    return true;
}

bool MeshService::CanTake(const MeshEntry& entry)
{
    return store_->CanTake(entry.key, entry.value, entry.modificationTime);
}

std::vector<std::shared_ptr<MeshEntry>> MeshService::GetEntries()
{
    std::vector<std::shared_ptr<MeshEntry>> entries;
    for (const StoreElement& element : store_->GetAllElements()) {
        entries.push_back(std::make_shared<MeshEntry>(element.key, element.value, element.modificationTime));
    }
    return entries;
}

void MeshService::SetValueMerge(
    const std::string& prefix,
    std::function<std::optional<std::string>(const std::string&, const std::string&, const std::string&)> merge)
{
    store_->SetValueMerge(prefix, std::move(merge));
}

void MeshService::SetEntryRoom(const std::string& prefix,
                               std::function<std::size_t(const std::string&, const std::string&)> room)
{
    store_->SetEntryRoom(prefix, std::move(room));
}

void MeshService::SetEntryOrder(const std::string& prefix,
                                std::function<std::int64_t(const std::string&, const std::string&)> order)
{
    store_->SetEntryOrder(prefix, std::move(order));
}

std::string MeshService::GetStoreHash()
{
    return store_->GetHash();
}

std::optional<std::int64_t> MeshService::GetSiteClockAhead()
{
    // A member whose datagrams claim a clock outside the skew window is left
    // out, logged once per address and hour.
    std::vector<std::int64_t> aheads{0};
    const std::string siteId = receiver_->GetSiteId();
    const auto now = std::chrono::steady_clock::now();
    for (const DiscoveredHost& host : receiver_->GetDiscoveredHosts()) {
        if (host.GetSiteId() != siteId || !host.GetMessage().utcTime) {
            continue;
        }
        const std::int64_t ahead = *host.GetMessage().utcTime - host.GetReceiveTime();
        if (ahead >= -kClockSkewWindow && ahead <= kClockSkewWindow) {
            aheads.push_back(ahead);
            continue;
        }
        const std::lock_guard lock(skewMutex);
        std::erase_if(skewLogged, [now](const auto& logged) { return now - logged.second >= kSkewLogPeriod; });
        if (skewLogged.emplace(host.GetIpAddress(), now).second) {
            LOG(WARNING) << "The clock of " << host.GetIpAddress() << " claims to run " << (ahead > 0 ? ahead : -ahead)
                         << " s " << (ahead > 0 ? "ahead of" : "behind") << " this instrument's, farther than "
                         << kClockSkewWindow << " s: left out of the measure of the site's clock";
        }
    }
    if (aheads.size() == 1) {
        return std::nullopt;
    }
    // With an even count the two middle ones are averaged: of two instruments
    // each takes half the difference, so their two measures still differ by it.
    std::sort(aheads.begin(), aheads.end());
    const std::size_t middle = aheads.size() / 2;
    return aheads.size() % 2 == 1 ? aheads[middle] : std::midpoint(aheads[middle - 1], aheads[middle]);
}

void MeshService::ClearStore()
{
    // Leaving a site is one step as the receiver sees it: the old secret
    // proves nothing from here on (a datagram checked with it before is
    // dropped when handled after the hosts are forgotten), and the mesh holds
    // no secret until the new site's is set. Then everything of the site left
    // behind goes: its entries and past hashes, the peers waiting for a fetch,
    // the hosts heard with their hashes; a fetch under way merges nothing
    // (the store's generation moved on), nor does one begun later, as its
    // answer cannot prove the old secret.
    auth_->SetSecret({});
    sender_->SetSiteId({});
    receiver_->SetSiteId({});
    receiver_->ForgetHosts();
    store_->Clear();
    {
        const std::lock_guard lock(unsharedMutex_);
        unsharedSaid_.clear();
    }
    synchronizer_->Stop();
    LOG(INFO) << "Mesh store cleared: nothing of the earlier site is served or merged";
}

}  // namespace kesto::mesh
