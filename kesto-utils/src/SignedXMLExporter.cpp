#include "kesto-utils/SignedXMLExporter.h"

#include <algorithm>
#include <future>

#include <sodium.h>

#include "kesto-utils/Ed25519Key.h"
#include "kesto-utils/Log.h"

namespace kesto {
namespace {

constexpr char kXmlDsigNamespace[] = "http://www.w3.org/2000/09/xmldsig#";
constexpr char kC14n11WithComments[] = "http://www.w3.org/2006/12/xml-c14n11#WithComments";
constexpr char kEcdsaSha512[] = "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha512";
constexpr char kEnvelopedSignature[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
constexpr char kSha512[] = "http://www.w3.org/2001/04/xmlenc#sha512";

static_assert(SignedXMLExporter::kSecretKeySize == crypto_sign_SECRETKEYBYTES);
static_assert(kEd25519PublicKeySize == crypto_sign_PUBLICKEYBYTES);

}  // namespace

std::optional<Binary> SignedXMLExporter::ComputeDigest(const std::string& id) const
{
    const auto range = GetElementRange(id);
    if (!range) {
        return std::nullopt;
    }
    if (sodium_init() < 0) {
        LOG(ERROR) << "Unable to initialise the crypto library";
        return std::nullopt;
    }
    Binary digest(crypto_hash_sha512_BYTES);
    const auto* begin = reinterpret_cast<const unsigned char*>(Text().data()) + range->first;
    crypto_hash_sha512(digest.data(), begin, range->second - range->first);
    return digest;
}

std::optional<Binary> SignedXMLExporter::ComputeSignature(const std::string& id, const Binary& secretKey) const
{
    const auto range = GetElementRange(id);
    if (!range) {
        return std::nullopt;
    }
    // The signing call reads exactly 64 key bytes; anything else is refused
    // instead of reading past a short buffer.
    if (secretKey.size() != kSecretKeySize) {
        LOG(ERROR) << "Secret key has the wrong size: " << secretKey.size();
        return std::nullopt;
    }
    if (sodium_init() < 0) {
        LOG(ERROR) << "Unable to initialise the crypto library";
        return std::nullopt;
    }
    Binary signature(crypto_sign_BYTES);
    const auto* begin = reinterpret_cast<const unsigned char*>(Text().data()) + range->first;
    crypto_sign_detached(signature.data(), nullptr, begin, range->second - range->first, secretKey.data());
    return signature;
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
    // Both read the whole signed element; for a large audit trail each takes
    // long enough to be worth a second core.
    auto pendingDigest = std::async(std::launch::async, [this, &id] { return ComputeDigest(id); });
    const auto signature = ComputeSignature(id, secretKey);
    const auto digest = pendingDigest.get();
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
