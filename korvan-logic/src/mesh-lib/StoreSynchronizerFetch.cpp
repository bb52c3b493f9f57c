// One synchronisation with a peer: whether its store is fetched at all, the
// request that proves the site secret, and its answer checked, parsed and
// merged into ours.
#include "korvan-logic/mesh-lib/StoreSynchronizer.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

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

// A peer's store larger than a site's store may be, one that would take ours
// past that bound, or one with a key given twice: refused whole.
class RefusedWhole : public std::runtime_error {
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
    StoreAnswer read = ReadStoreAnswer(answer.body);
    if (read.refusedWhole) {
        throw RefusedWhole(read.error);
    }
    if (!read.elements) {
        throw std::runtime_error(read.error);
    }
    return std::move(*read.elements);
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

void StoreSynchronizer::SynchronizeStore(const DiscoveredHost& host)
{
    Synchronize(host);
}

StoreSynchronizer::Outcome StoreSynchronizer::Synchronize(const DiscoveredHost& host)
{
    const std::string address = host.GetIpAddress();
    // Read before the fetch: a store cleared meanwhile takes nothing of it.
    const std::uint64_t generation = store_->Generation();
    Outcome outcome = Outcome::kFailed;
    std::size_t bytes = 0;
    TimePoint started{};
    {
        const std::lock_guard lock(queueMutex_);
        started = clock_();
    }
    try {
        LOG(INFO) << "SynchronizeStore was called with IP: " << address;
        const std::string ours = store_->GetHash();
        const std::string theirs = host.GetHash();
        if (ours == theirs) {
            LOG(INFO) << "Hash of their store on " << address << " is same as hash of our store (" << ours << ")";
            RunSyncCallbacks();
            return Outcome::kNothingToFetch;
        }
        bool merged = false;
        {
            const std::lock_guard lock(queueMutex_);
            merged = WasMerged(theirs, address);
        }
        if (merged || store_->HadHash(theirs)) {
            // Merges only add to a store: a peer that holds a store we had or
            // took in has nothing we lack (it will fetch ours).
            LOG(DEBUG) << "The store of " << address << " is one we had; nothing to fetch";
            RunSyncCallbacks();
            return Outcome::kNothingToFetch;
        }
        LOG(INFO) << "Hash of their store on " << address << " (" << PrintableDatagram(theirs)
                  << ") differs from hash of our store (" << ours << ")";
        {
            const std::lock_guard lock(queueMutex_);
            const auto peer = peers_.find(address);
            if (peer != peers_.end() && IsResting(peer->second, clock_())) {
                LOG(DEBUG) << "Not asking " << address << " again yet: its last fetch failed";
                return Outcome::kResting;
            }
            started = clock_();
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
        const FetchAnswer answer = executor_->Get(address, peerPort_, "/api/get-all-store-elements", headers);
        bytes = answer.body.size();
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
        bool broughtNew = false;
        bool wasTheirs = false;
        try {
            const std::lock_guard parsing(answerMutex_);
            StoreElementsDto elements = ReadAnswer(answer);
            elements.senderTime = peerTime;
            wasTheirs = Store::HashOf(elements) == theirs;
            // An answer that was the very store it announced brought a new
            // store too, also when another peer's answer brought it here first.
            broughtNew = MergeStore(elements, generation, address) || store_->HadHash(theirs);
        } catch (const RefusedWhole& error) {
            LOG(ERROR) << "The store of " << address << " is refused whole: " << error.what();
            outcome = Outcome::kRefusedWhole;
        }
        {
            const std::lock_guard lock(queueMutex_);
            // As many as addresses are remembered: each announcing the
            // store it gave us before costs no fetch again. An answer refused
            // whole settles its hash for its address alone, whatever it
            // hashed as: the member that holds that store is still asked.
            const bool settlesForAll = wasTheirs && outcome != Outcome::kRefusedWhole;
            merged_.push_back(Merged{theirs, generation, settlesForAll ? std::string() : address});
            if (merged_.size() > kMaxPeers) {
                merged_.pop_front();
            }
            EndFetchesOfHeldStores(address);
        }
        if (outcome != Outcome::kRefusedWhole) {
            outcome = broughtNew ? Outcome::kMergedNew : Outcome::kMerged;
            RunSyncCallbacks();
        }
    } catch (const ProofRefused& error) {
        LOG(ERROR) << "Could not synchronize store with " << address;
        LOG(ERROR) << "Exception: " << error.what();
        outcome = Outcome::kRefused;
    } catch (const std::exception& error) {
        bool heldHere = false;
        bool slow = false;
        {
            const std::lock_guard lock(queueMutex_);
            const auto peer = peers_.find(address);
            heldHere = peer != peers_.end() && peer->second.heldHere;
            // Timed out where the store comes slowly: ended as the rule for
            // such stores cuts a fetch, and logged so.
            const auto* timedOut = dynamic_cast<const FetchTimedOut*>(&error);
            slow = !heldHere && timedOut != nullptr && peer != peers_.end() &&
                   EndSlowFetch(peer->second, timedOut->Received(), clock_());
        }
        if (heldHere) {
            LOG(INFO) << "The fetch from " << address << " ends: its store came here from another peer";
        } else if (!slow) {
            LOG(ERROR) << "Could not synchronize store with " << address;
            LOG(ERROR) << "Exception: " << error.what();
        }
        outcome = Outcome::kFailed;
    }
    TimePoint ended{};
    {
        const std::lock_guard lock(queueMutex_);
        ended = clock_();
    }
    Record(address, outcome, ended - started, bytes);
    return outcome;
}

bool StoreSynchronizer::MergeStore(const StoreElementsDto& elements, std::uint64_t generation,
                                   const std::string& address)
{
    const std::unique_lock lock(lock_);
    const MergeResult result = store_->Merge(elements, generation);
    if (result.cleared) {
        LOG(INFO) << "The store was cleared while it was fetched (a site set up or joined): nothing of it merged";
        return false;
    }
    if (result.oversized) {
        throw RefusedWhole("its entry \"" + result.oversized->substr(0, 80) + "\" holds more than the " +
                           std::to_string(Store::kMaxEntryBytes) + " bytes an entry may");
    }
    if (result.tooLarge) {
        throw RefusedWhole("taken, it would take this instrument's store past the " + std::to_string(Store::kMaxEntries) +
                       " entries or " + std::to_string(Store::kMaxAnswerBytes) + " bytes a site's store may hold (" +
                       std::to_string(elements.entries ? elements.entries->size() : 0) + " entries sent, " +
                       std::to_string(store_->Count()) + " held)");
    }
    if (result.refused > 0) {
        LOG(WARNING) << "Merge refused " << result.refused
                     << " entries of the peer without key or age, or with a negative age";
    }
    if (!result.leftOut.empty() || !result.givenUp.empty()) {
        const std::size_t alone = result.leftOut.size() + result.givenUp.size();
        const std::string& first = result.givenUp.empty() ? result.leftOut.front() : result.givenUp.front();
        LOG(WARNING) << "The store of " << address << " and this instrument's hold "
                     << Store::kMaxEntries + alone << " entries together, more than the " << Store::kMaxEntries
                     << " a site's store may: every entry both hold is merged, and the " << alone
                     << " newest of those only one holds are left out, the same on every member ("
                     << result.leftOut.size() << " of its, which are not taken, and " << result.givenUp.size()
                     << " of this instrument's, which leave its store; among them \"" << first.substr(0, 80)
                     << "\"); users left out stay in the lists of the instruments that hold them and are offered "
                        "to the store again";
    }
    return result.taken > 0 || !result.givenUp.empty();
}

}  // namespace kesto::mesh
