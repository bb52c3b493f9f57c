#include "kesto-utils/Ed25519Key.h"

#include <cstdint>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "kesto-utils/Log.h"

namespace kesto {
namespace {

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kObjectIdentifier = 0x06;
constexpr std::uint8_t kBitString = 0x03;
// 1.3.101.112, id-Ed25519.
constexpr std::uint8_t kEd25519Oid[] = {0x2B, 0x65, 0x70};
constexpr std::size_t kSeedSize = 32;
constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kSha512Size = 64;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::optional<Binary> GetEd25519PublicKeyFromDer(const Binary& der)
{
    if (der.empty() || der[0] != kSequence) {
        return std::nullopt;
    }
    bool isEd25519 = false;
    std::size_t position = 0;
    while (position + 2 <= der.size()) {
        const std::uint8_t tag = der[position];
        const std::size_t length = der[position + 1];
        const std::size_t content = position + 2;
        std::size_t next = content + length;

        if (tag == kSequence) {
            next = content;
        } else if (tag == kObjectIdentifier) {
            if (length == sizeof(kEd25519Oid) && content + length <= der.size() && der[content] == kEd25519Oid[0] &&
                der[content + 1] == kEd25519Oid[1] && der[content + 2] == kEd25519Oid[2]) {
                isEd25519 = true;
            }
        } else if (tag == kBitString && isEd25519) {
            std::size_t keyStart = 0;
            if (length == kEd25519PublicKeySize + 1) {
                keyStart = content + 1;  // after the unused-bits byte
            } else if (length == kEd25519PublicKeySize) {
                keyStart = content;
            } else {
                return std::nullopt;
            }
            if (keyStart + kEd25519PublicKeySize > der.size()) {
                return std::nullopt;
            }
            return Binary(der.begin() + static_cast<std::ptrdiff_t>(keyStart),
                          der.begin() + static_cast<std::ptrdiff_t>(keyStart + kEd25519PublicKeySize));
        }
        if (next >= der.size()) {
            return std::nullopt;
        }
        position = next;
    }
    return std::nullopt;
}

// Both go through libcrypto: its SHA-512 is markedly faster than the portable
// one, which matters for audit trails of tens of megabytes that are hashed
// several times per export. Ed25519 is deterministic, so the signatures are
// the same bytes any other correct implementation makes.
std::optional<Binary> SignEd25519(const Binary& secretKey, const std::uint8_t* message, std::size_t size)
{
    if (secretKey.size() != kSeedSize + kEd25519PublicKeySize) {
        LOG(ERROR) << "Secret key has the wrong size: " << secretKey.size();
        return std::nullopt;
    }
    const std::unique_ptr<EVP_PKEY, KeyFree> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secretKey.data(), kSeedSize));
    std::uint8_t publicKey[kEd25519PublicKeySize];
    std::size_t publicKeySize = sizeof(publicKey);
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey, &publicKeySize) != 1 ||
        publicKeySize != kEd25519PublicKeySize) {
        LOG(ERROR) << "Unable to load the Ed25519 key";
        return std::nullopt;
    }
    // The key is signed with as its seed derives it; a stored public half that
    // differs would make the signature check against the wrong key.
    if (CRYPTO_memcmp(publicKey, secretKey.data() + kSeedSize, kEd25519PublicKeySize) != 0) {
        LOG(ERROR) << "Public half of the secret key does not belong to its seed";
        return std::nullopt;
    }
    const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    Binary signature(kSignatureSize);
    std::size_t signatureSize = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &signatureSize, message, size) != 1 ||
        signatureSize != kSignatureSize) {
        LOG(ERROR) << "Unable to make an Ed25519 signature";
        return std::nullopt;
    }
    return signature;
}

Binary Sha512(const std::uint8_t* data, std::size_t size)
{
    Binary digest(kSha512Size);
    unsigned int digestSize = 0;
    if (EVP_Digest(data, size, digest.data(), &digestSize, EVP_sha512(), nullptr) != 1 || digestSize != kSha512Size) {
        // Only an allocation failure inside the library gets here.
        LOG(ERROR) << "Unable to compute SHA-512";
        return {};
    }
    return digest;
}

}  // namespace kesto
