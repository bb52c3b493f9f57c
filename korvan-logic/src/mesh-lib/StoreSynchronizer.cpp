#include "korvan-logic/mesh-lib/StoreSynchronizer.h"

#include <charconv>
#include <exception>
#include <optional>
#include <mutex>
#include <stdexcept>

#include <json/reader.h>

#include "kesto-utils/Log.h"
#include "korvan-logic/mesh-lib/MeshDto.h"
#include "korvan-logic/mesh-lib/NetworkInterfaces.h"
#include "korvan-logic/mesh-lib/Store.h"

namespace kesto::mesh {
namespace {

// A peer that refused our proof: its challenge was no longer current (an old
// datagram of it, perhaps replayed by someone else). It answered at once, so
// nothing is gained by pausing it; its next datagram brings a fresh challenge.
class ProofRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

StoreElementsDto ReadAnswer(const FetchAnswer& answer)
{
    if (answer.status == 403) {
        throw ProofRefused("the peer refused the proof of the site secret (403)");
    }
    if (answer.status != 200) {
        throw std::runtime_error("the peer answered " + std::to_string(answer.status));
    }
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 16;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value json;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(answer.body.data(), answer.body.data() + answer.body.size(), &json, &errors);
    } catch (const std::exception& error) {
        errors = error.what();
    }
    if (!parsed) {
        throw std::runtime_error("the answer is not JSON: " + errors);
    }
    std::string error;
    auto elements = StoreElementsDto::FromJson(json, &error);
    if (!elements) {
        throw std::runtime_error(error);
    }
    if (!elements->entries) {
        throw std::runtime_error("the answer has no \"entries\"");
    }
    return std::move(*elements);
}

// The peer's clock as its answer gives it: a whole number of seconds, or
// nothing.
std::optional<std::int64_t> ReadTime(const std::string& text)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

StoreSynchronizer::StoreSynchronizer(std::shared_ptr<Store> store,
                                     std::unique_ptr<IStoreSyncHttpRequestExecutor> executor, int peerPort,
                                     std::shared_ptr<MeshAuth> auth) :
    store_(std::move(store)), executor_(std::move(executor)), peerPort_(peerPort), auth_(std::move(auth))
{
}

StoreSynchronizer::~StoreSynchronizer()
{
    {
        const std::lock_guard lock(queueMutex_);
        stopping_ = true;
        pending_.clear();
    }
    queued_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void StoreSynchronizer::AddSyncCallback(sigc::slot<void()> callback)
{
    callbacks_.push_back(std::move(callback));
}

void StoreSynchronizer::Enqueue(const DiscoveredHost& host)
{
    const std::lock_guard lock(queueMutex_);
    pending_.insert_or_assign(host.GetIpAddress(), host);
    if (!worker_.joinable()) {
        worker_ = std::thread([this] { FetchQueued(); });
    }
    queued_.notify_one();
}

void StoreSynchronizer::Stop()
{
    // The caller (the main loop) does not wait for a fetch under way: it ends
    // on the fetching thread within its limits, and nothing queued follows it.
    const std::lock_guard lock(queueMutex_);
    pending_.clear();
}

void StoreSynchronizer::FetchQueued()
{
    std::unique_lock lock(queueMutex_);
    while (true) {
        queued_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        if (stopping_) {
            return;
        }
        const DiscoveredHost host = pending_.begin()->second;
        pending_.erase(pending_.begin());
        lock.unlock();
        SynchronizeStore(host);
        lock.lock();
    }
}

void StoreSynchronizer::SynchronizeStore(const DiscoveredHost& host)
{
    const std::string address = host.GetIpAddress();
    // Read before the fetch: a store cleared meanwhile takes nothing of it.
    const std::uint64_t generation = store_->Generation();
    try {
        LOG(INFO) << "SynchronizeStore was called with IP: " << address;
        const std::string ours = store_->GetHash();
        const std::string theirs = host.GetHash();
        if (ours == theirs) {
            LOG(INFO) << "Hash of their store on " << address << " is same as hash of our store (" << ours << ")";
            RunSyncCallbacks();
            return;
        }
        if (store_->HadHash(theirs)) {
            // Merges only add to a store: a peer that holds a store we had
            // has nothing we lack (it will fetch ours).
            LOG(DEBUG) << "The store of " << address << " is one we had; nothing to fetch";
            RunSyncCallbacks();
            return;
        }
        LOG(INFO) << "Hash of their store on " << address << " (" << PrintableDatagram(theirs)
                  << ") differs from hash of our store (" << ours << ")";
        const auto now = std::chrono::steady_clock::now();
        if (const auto resting = resting_.find(address); resting != resting_.end()) {
            if (now < resting->second + retryPause_) {
                LOG(DEBUG) << "Not asking " << address << " again yet: its last fetch failed";
                return;
            }
            resting_.erase(resting);
        }
        LOG(INFO) << "Updating our store with their store ...";
        std::map<std::string, std::string> headers;
        MeshAuth::FetchProof proof;
        if (auth_) {
            // The proof names who asks and whom, so the peer refuses it from
            // anyone else, and nobody can hand it on to another instrument.
            proof = auth_->ProveFetch(host.GetMessage().challenge, SourceAddressFor(address), address);
            headers = {{MeshAuth::kChallengeHeader, proof.challenge},
                       {MeshAuth::kNonceHeader, proof.nonce},
                       {MeshAuth::kAuthHeader, proof.code}};
        }
        executor_->SetOwnStoreBytes(store_->AnswerBytes());
        const FetchAnswer answer = executor_->Get(address, peerPort_, "/api/get-all-store-elements", headers);
        std::optional<std::int64_t> peerTime;
        if (const auto time = answer.headers.find("x-mesh-time"); time != answer.headers.end()) {
            peerTime = ReadTime(time->second);
        }
        if (auth_ && answer.status == 200) {
            const auto code = answer.headers.find("x-mesh-auth");
            const std::string time = peerTime ? std::to_string(*peerTime) : std::string();
            if (code == answer.headers.end() || !auth_->CheckAnswer(proof.nonce, time, answer.body, code->second)) {
                throw std::runtime_error("the answer does not prove the site secret");
            }
        }
        StoreElementsDto elements = ReadAnswer(answer);
        elements.senderTime = peerTime;
        MergeStore(elements, generation);
        RunSyncCallbacks();
    } catch (const ProofRefused& error) {
        LOG(ERROR) << "Could not synchronize store with " << address;
        LOG(ERROR) << "Exception: " << error.what();
    } catch (const std::exception& error) {
        LOG(ERROR) << "Could not synchronize store with " << address;
        LOG(ERROR) << "Exception: " << error.what();
        if (resting_.size() > 256) {
            resting_.clear();
        }
        resting_[address] = std::chrono::steady_clock::now();
    }
}

void StoreSynchronizer::MergeStore(const StoreElementsDto& elements, std::uint64_t generation)
{
    const std::unique_lock lock(lock_);
    const MergeResult result = store_->Merge(elements, generation);
    if (result.cleared) {
        LOG(INFO) << "The store was cleared while it was fetched (a site set up or joined): nothing of it merged";
        return;
    }
    if (result.refused > 0) {
        LOG(WARNING) << "Merge refused " << result.refused
                     << " entries of the peer without key or age, or with a negative age";
    }
}

void StoreSynchronizer::RunSyncCallbacks()
{
    for (auto& callback : callbacks_) {
        if (callback && !callback.blocked()) {
            callback();
        }
    }
}

}  // namespace kesto::mesh
