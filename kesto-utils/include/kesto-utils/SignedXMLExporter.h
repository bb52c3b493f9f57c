#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kesto-utils/Types.h"
#include "kesto-utils/XMLExporter.h"

namespace kesto {

// Names shared by the writer and the verifier of signed documents.
inline constexpr char kSignatureValueElement[] = "SignatureValue";
inline constexpr char kDerKeyValueElement[] = "DEREncodedKeyValue";
inline constexpr char kSignatureContentId[] = "SignatureContent";
inline constexpr char kSignatureFallbackElement[] = "entries";
// Attribute of the signed element naming the kind of document, which its root
// element must repeat: the root's name decides how a viewer shows it.
inline constexpr char kSignedKindAttribute[] = "Kind";

// An XMLExporter that can append a signature block for one closed element with
// an id. The block is shaped like an enveloped XML-DSig signature, but the
// SHA-512 digest and the Ed25519 detached signature are both taken over the
// element text exactly as written (no canonicalisation); SignedXMLVerifier
// checks exactly this construction.
//
// Streamed to a file, the element of one id is hashed while it is written (on
// a thread of the exporter's own, beside the one that makes the document), and
// Sign reads it back once from the file: the signature bytes are the same as
// those of the document built in memory.
class Ed25519TwoPassSigner;
class Sha512Hasher;

class SignedXMLExporter : public XMLExporter {
public:
    static constexpr std::size_t kSecretKeySize = 64;

    SignedXMLExporter();
    // Streams to fd (as XMLExporter) and hashes the element of signedId, which
    // only Sign with the same secret key can then sign.
    SignedXMLExporter(int fd, std::string signedId, const Binary& secretKey);
    ~SignedXMLExporter() override;

    // secretKey: the 64-byte Ed25519 secret key (seed followed by public key);
    // publicKeyDer: the matching public key as DER SubjectPublicKeyInfo.
    // False, with the document unchanged, when the id's element is not recorded
    // or still open, the secret key is not 64 bytes, or the DER key does not
    // decode to the public half of the secret key.
    bool Sign(const std::string& id, const Binary& secretKey, const Binary& publicKeyDer);

    // SHA-512 of the element text of id; absent when its range is absent or
    // the document is streamed.
    std::optional<Binary> ComputeDigest(const std::string& id) const;
    // Ed25519 detached signature of the element text of id; absent when its
    // range is absent, the secret key is not 64 bytes or the document is streamed.
    std::optional<Binary> ComputeSignature(const std::string& id, const Binary& secretKey) const;

protected:
    void OnStreamed(std::size_t offset, std::string_view bytes) override;

private:
    // The streamed element's digest and signature, from its first pass while
    // written and a second pass read back from the file.
    std::optional<std::pair<Binary, Binary>> FinishStreamed(const std::string& id, const Binary& secretKey);

    std::string streamedId_;
    Binary streamedPublicKey_;
    std::unique_ptr<Sha512Hasher> streamedDigest_;
    std::unique_ptr<Ed25519TwoPassSigner> streamedSigner_;
    // Hashes the streamed element's pieces on a thread of its own while the
    // document is made; joined before the hashes are read and at the end.
    class PieceHashing;
    std::unique_ptr<PieceHashing> hashing_;
};

}  // namespace kesto
