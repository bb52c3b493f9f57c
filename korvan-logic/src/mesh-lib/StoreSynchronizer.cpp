#include "korvan-logic/mesh-lib/StoreSynchronizer.h"

#include <exception>
#include <mutex>
#include <stdexcept>

#include <json/reader.h>

#include "kesto-utils/Log.h"
#include "korvan-logic/mesh-lib/MeshDto.h"
#include "korvan-logic/mesh-lib/Store.h"

namespace kesto::mesh {
namespace {

StoreElementsDto ReadAnswer(const FetchAnswer& answer)
{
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

}  // namespace

StoreSynchronizer::StoreSynchronizer(std::shared_ptr<Store> store,
                                     std::unique_ptr<IStoreSyncHttpRequestExecutor> executor, int peerPort,
                                     std::shared_ptr<MeshAuth> auth) :
    store_(std::move(store)), executor_(std::move(executor)), peerPort_(peerPort), auth_(std::move(auth))
{
}

void StoreSynchronizer::AddSyncCallback(sigc::slot<void()> callback)
{
    callbacks_.push_back(std::move(callback));
}

void StoreSynchronizer::SynchronizeStore(const DiscoveredHost& host)
{
    const std::string address = host.GetIpAddress();
    try {
        LOG(INFO) << "SynchronizeStore was called with IP: " << address;
        const std::string ours = store_->GetHash();
        const std::string theirs = host.GetHash();
        if (ours == theirs) {
            LOG(INFO) << "Hash of their store on " << address << " is same as hash of our store (" << ours << ")";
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
            proof = auth_->ProveFetch(host.GetMessage().challenge);
            headers = {{MeshAuth::kChallengeHeader, proof.challenge},
                       {MeshAuth::kNonceHeader, proof.nonce},
                       {MeshAuth::kAuthHeader, proof.code}};
        }
        const FetchAnswer answer = executor_->Get(address, peerPort_, "/api/get-all-store-elements", headers);
        if (auth_) {
            const auto code = answer.headers.find("x-mesh-auth");
            if (answer.status == 200 &&
                (code == answer.headers.end() || !auth_->CheckAnswer(proof.nonce, answer.body, code->second))) {
                throw std::runtime_error("the answer does not prove the site secret");
            }
        }
        MergeStore(ReadAnswer(answer));
        RunSyncCallbacks();
    } catch (const std::exception& error) {
        LOG(ERROR) << "Could not synchronize store with " << address;
        LOG(ERROR) << "Exception: " << error.what();
        if (resting_.size() > 256) {
            resting_.clear();
        }
        resting_[address] = std::chrono::steady_clock::now();
    }
}

void StoreSynchronizer::MergeStore(const StoreElementsDto& elements)
{
    const std::unique_lock lock(lock_);
    const MergeResult result = store_->Merge(elements);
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
