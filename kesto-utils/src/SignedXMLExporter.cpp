#include "kesto-utils/SignedXMLExporter.h"

#include <algorithm>
#include <future>

#include "kesto-utils/Ed25519Key.h"
#include "kesto-utils/Log.h"

namespace kesto {
namespace {

constexpr char kXmlDsigNamespace[] = "http://www.w3.org/2000/09/xmldsig#";
constexpr char kC14n11WithComments[] = "http://www.w3.org/2006/12/xml-c14n11#WithComments";
constexpr char kEcdsaSha512[] = "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha512";
constexpr char kEnvelopedSignature[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
constexpr char kSha512[] = "http://www.w3.org/2001/04/xmlenc#sha512";

}  // namespace

std::optional<Binary> SignedXMLExporter::ComputeDigest(const std::string& id) const
{
    const auto range = GetElementRange(id);
    if (!range) {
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
    if (!range) {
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
