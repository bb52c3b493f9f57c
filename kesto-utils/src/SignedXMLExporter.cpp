#include "kesto-utils/SignedXMLExporter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "kesto-utils/Ed25519Key.h"
#include "kesto-utils/Log.h"

namespace kesto {
namespace {

constexpr char kXmlDsigNamespace[] = "http://www.w3.org/2000/09/xmldsig#";
constexpr char kC14n11WithComments[] = "http://www.w3.org/2006/12/xml-c14n11#WithComments";
constexpr char kEcdsaSha512[] = "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha512";
constexpr char kEnvelopedSignature[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
constexpr char kSha512[] = "http://www.w3.org/2001/04/xmlenc#sha512";

// The signed element is read back from its file in pieces of this size.
constexpr std::size_t kReadPiece = 256 * 1024;

// Pieces handed to the hashing thread and not yet hashed: enough to keep it
// busy, few enough that a slow hash holds the document's maker back rather
// than gathering the document in memory.
constexpr std::size_t kPiecesAhead = 8;

}  // namespace

// The element's two first-pass hashes (the digest and the signature's nonce),
// taken on a thread of their own in the order the pieces were written.
class SignedXMLExporter::PieceHashing {
public:
    PieceHashing(Sha512Hasher& digest, Ed25519TwoPassSigner& signer) :
        digest_(digest), signer_(signer), thread_([this] { Run(); })
    {
    }
    ~PieceHashing() { Finish(); }
    PieceHashing(const PieceHashing&) = delete;
    PieceHashing& operator=(const PieceHashing&) = delete;

    void Add(std::string_view piece)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return pieces_.size() < kPiecesAhead; });
        pieces_.emplace_back(piece);
        changed_.notify_all();
    }

    // Returns once every piece added is hashed; the thread has ended.
    void Finish()
    {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void Run()
    {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return done_ || !pieces_.empty(); });
            if (pieces_.empty()) {
                return;
            }
            const std::string piece = std::move(pieces_.front());
            pieces_.pop_front();
            changed_.notify_all();
            lock.unlock();
            const auto* data = reinterpret_cast<const std::uint8_t*>(piece.data());
            digest_.Update(data, piece.size());
            signer_.UpdateFirst(data, piece.size());
            lock.lock();
        }
    }

    Sha512Hasher& digest_;
    Ed25519TwoPassSigner& signer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> pieces_;
    bool done_ = false;
    std::thread thread_;
};

SignedXMLExporter::SignedXMLExporter() = default;

SignedXMLExporter::SignedXMLExporter(int fd, std::string signedId, const Binary& secretKey) :
    XMLExporter(fd), streamedId_(std::move(signedId))
{
    streamedSigner_ = std::make_unique<Ed25519TwoPassSigner>(secretKey);
    streamedDigest_ = std::make_unique<Sha512Hasher>();
    if (secretKey.size() == kSecretKeySize) {
        streamedPublicKey_.assign(secretKey.end() - kEd25519PublicKeySize, secretKey.end());
    }
}

SignedXMLExporter::~SignedXMLExporter()
{
    // The thread uses the hashers: it ends before they go.
    hashing_.reset();
}

void SignedXMLExporter::OnStreamed(std::size_t offset, std::string_view bytes)
{
    if (!streamedDigest_) {
        return;
    }
    const auto range = GetRecordedRange(streamedId_);
    if (!range) {
        return;
    }
    // The part of this piece that lies inside the element.
    const std::size_t from = std::max(offset, range->first);
    const std::size_t to = std::min(offset + bytes.size(), range->second);
    if (from >= to) {
        return;
    }
    if (!hashing_) {
        hashing_ = std::make_unique<PieceHashing>(*streamedDigest_, *streamedSigner_);
    }
    hashing_->Add(bytes.substr(from - offset, to - from));
}

std::optional<std::pair<Binary, Binary>> SignedXMLExporter::FinishStreamed(const std::string& id,
                                                                           const Binary& secretKey)
{
    const auto range = GetElementRange(id);
    if (!range || id != streamedId_ || !streamedDigest_ || !streamedSigner_->IsValid() ||
        !std::equal(streamedPublicKey_.begin(), streamedPublicKey_.end(), secretKey.end() - kEd25519PublicKeySize)) {
        LOG(ERROR) << "The streamed element " << id << " was not hashed with this key";
        return std::nullopt;
    }
    // Everything of the element is in the file, and hashed once, after this.
    const bool flushed = Flush();
    if (hashing_) {
        hashing_->Finish();
        hashing_.reset();
    }
    if (!flushed) {
        return std::nullopt;
    }
    Binary digest = streamedDigest_->Final();
    streamedDigest_.reset();
    if (digest.empty() || !streamedSigner_->StartSecond()) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> piece(kReadPiece);
    std::size_t at = range->first;
    while (at < range->second) {
        const std::size_t want = std::min(piece.size(), range->second - at);
        const ssize_t n = ::pread(StreamDescriptor(), piece.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            LOG(ERROR) << "Unable to read the signed element back: " << (n < 0 ? std::strerror(errno) : "short file");
            return std::nullopt;
        }
        streamedSigner_->UpdateSecond(piece.data(), static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
    }
    auto signature = streamedSigner_->Finish();
    if (!signature) {
        return std::nullopt;
    }
    return std::make_pair(std::move(digest), std::move(*signature));
}

std::optional<Binary> SignedXMLExporter::ComputeDigest(const std::string& id) const
{
    const auto range = GetElementRange(id);
    if (!range || IsStreamed()) {
        return std::nullopt;
    }
    auto digest = Sha512(reinterpret_cast<const std::uint8_t*>(Text().data()) + range->first,
                         range->second - range->first);
    if (digest.empty()) {
        return std::nullopt;
    }
    return digest;
}

std::optional<Binary> SignedXMLExporter::ComputeSignature(const std::string& id, const Binary& secretKey) const
{
    const auto range = GetElementRange(id);
    if (!range || IsStreamed()) {
        return std::nullopt;
    }
    // The signing call reads exactly 64 key bytes; anything else is refused
    // instead of reading past a short buffer.
    if (secretKey.size() != kSecretKeySize) {
        LOG(ERROR) << "Secret key has the wrong size: " << secretKey.size();
        return std::nullopt;
    }
    return SignEd25519(secretKey, reinterpret_cast<const std::uint8_t*>(Text().data()) + range->first,
                       range->second - range->first);
}

bool SignedXMLExporter::Sign(const std::string& id, const Binary& secretKey, const Binary& publicKeyDer)
{
    if (!GetElementRange(id)) {
        return false;
    }
    if (secretKey.size() != kSecretKeySize) {
        LOG(ERROR) << "Secret key has the wrong size: " << secretKey.size();
        return false;
    }
    // A public key that is not the secret key's own would give a document that
    // no verifier accepts.
    const auto publicKey = GetEd25519PublicKeyFromDer(publicKeyDer);
    if (!publicKey || !std::equal(publicKey->begin(), publicKey->end(), secretKey.end() - kEd25519PublicKeySize)) {
        LOG(ERROR) << "Public key does not belong to the secret key";
        return false;
    }
    std::optional<Binary> digest;
    std::optional<Binary> signature;
    if (IsStreamed()) {
        auto streamed = FinishStreamed(id, secretKey);
        if (!streamed) {
            return false;
        }
        digest = std::move(streamed->first);
        signature = std::move(streamed->second);
    } else {
        // Both read the whole signed element; for a large audit trail each takes
        // long enough to be worth a second core.
        auto pendingDigest = std::async(std::launch::async, [this, &id] { return ComputeDigest(id); });
        signature = ComputeSignature(id, secretKey);
        digest = pendingDigest.get();
    }
    if (!digest || !signature) {
        return false;
    }

    StartElement("Signature", {{"xmlns", kXmlDsigNamespace}});
    StartElement("SignedInfo");
    AddEmptyElement("CanonicalizationMethod", {{"Algorithm", kC14n11WithComments}});
    AddEmptyElement("SignatureMethod", {{"Algorithm", kEcdsaSha512}});
    StartElement("Reference", {{"URI", "#" + id}});
    StartElement("Transforms");
    AddEmptyElement("Transform", {{"Algorithm", kEnvelopedSignature}});
    EndElement();
    AddEmptyElement("DigestMethod", {{"Algorithm", kSha512}});
    AddElement("DigestValue", *digest);
    EndElement();
    EndElement();
    AddElement(kSignatureValueElement, *signature);
    StartElement("KeyInfo");
    StartElement("KeyValue");
    AddElement(kDerKeyValueElement, publicKeyDer);
    EndElement();
    EndElement();
    EndElement();
    return true;
}

}  // namespace kesto
