/*
 * Reads Ed25519 public keys from DER, makes Ed25519 signatures and computes SHA-512. One-shot
 * signing and hashing call libcrypto through the pointers Crypto() provides; the two-pass signer
 * takes its curve arithmetic from libsodium and its streamed hashes from Sha512Hasher. That signer
 * suits messages that are read twice rather than held in memory, and needs a fixed order:
 * construction, UpdateFirst, StartSecond, UpdateSecond, Finish. pass_ and valid_ track how far it
 * has come. Failures come back as an empty optional, an empty Binary or false.
 */
#include "kesto-utils/Ed25519Key.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "LoadedLibrary.h"
#include "kesto-utils/Log.h"

namespace kesto {
namespace {

// libcrypto, loaded by the first signature or hash rather than linked: the
// instrument at rest never signs, and the library's load alone costs over a
// megabyte of resident memory.
struct CryptoLibrary {
    // decltype takes each type from the OpenSSL header without referring to the function at link
    // time. A member added here also needs its entry in Crypto(), with the name of the function
    // whose type it has.
    decltype(&::EVP_PKEY_new_raw_private_key) newRawPrivateKey;
    decltype(&::EVP_PKEY_get_raw_public_key) getRawPublicKey;
    decltype(&::EVP_PKEY_free) freeKey;
    decltype(&::CRYPTO_memcmp) memcmp;
    decltype(&::EVP_MD_CTX_new) newContext;
    decltype(&::EVP_MD_CTX_free) freeContext;
    decltype(&::EVP_DigestSignInit) digestSignInit;
    decltype(&::EVP_DigestSign) digestSign;
    decltype(&::EVP_Digest) digest;
    decltype(&::EVP_sha512) sha512;
    decltype(&::EVP_DigestInit_ex) digestInit;
    decltype(&::EVP_DigestUpdate) digestUpdate;
    decltype(&::EVP_DigestFinal_ex) digestFinal;
};

// Null when the library cannot be loaded (logged once).
const CryptoLibrary* Crypto()
{
    using loaded::Symbol;
    return loaded::LoadOnce(KESTO_CRYPTO_LIBRARY,
                            Symbol{"EVP_PKEY_new_raw_private_key", &CryptoLibrary::newRawPrivateKey},
                            Symbol{"EVP_PKEY_get_raw_public_key", &CryptoLibrary::getRawPublicKey},
                            Symbol{"EVP_PKEY_free", &CryptoLibrary::freeKey},
                            Symbol{"CRYPTO_memcmp", &CryptoLibrary::memcmp},
                            Symbol{"EVP_MD_CTX_new", &CryptoLibrary::newContext},
                            Symbol{"EVP_MD_CTX_free", &CryptoLibrary::freeContext},
                            Symbol{"EVP_DigestSignInit", &CryptoLibrary::digestSignInit},
                            Symbol{"EVP_DigestSign", &CryptoLibrary::digestSign},
                            Symbol{"EVP_Digest", &CryptoLibrary::digest},
                            Symbol{"EVP_sha512", &CryptoLibrary::sha512},
                            Symbol{"EVP_DigestInit_ex", &CryptoLibrary::digestInit},
                            Symbol{"EVP_DigestUpdate", &CryptoLibrary::digestUpdate},
                            Symbol{"EVP_DigestFinal_ex", &CryptoLibrary::digestFinal});
}

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kObjectIdentifier = 0x06;
constexpr std::uint8_t kBitString = 0x03;
// 1.3.101.112, id-Ed25519.
constexpr std::uint8_t kEd25519Oid[] = {0x2B, 0x65, 0x70};
// A secret key is 64 bytes here: this seed followed by the public key. Only the seed enters the
// key derivation; the public half is compared with the result.
constexpr std::size_t kSeedSize = 32;
constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kSha512Size = 64;

struct KeyFree {
    // Crypto() needs no null check: unique_ptr calls its deleter only for a key that exists, and
    // only a loaded library can have made one.
    void operator()(EVP_PKEY* key) const { Crypto()->freeKey(key); }
};

}  // namespace

// Outside the anonymous namespace: the hasher's context, declared in the
// header, holds one, and a member of a type local to this file would give that
// context a type of the file's own.
struct EvpContextFree {
    void operator()(EVP_MD_CTX* context) const { Crypto()->freeContext(context); }
};

// Walks the elements as a flat list, entering sequences and stepping over the rest, until a bit
// string follows the Ed25519 identifier. For a 44-byte public key 30 2A 30 05 06 03 2B 65 70 03 21
// 00 ..., the position goes 0, 2, 4, 9; the bit string's content starts at 11 and the key at 12,
// ending at 44.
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
            // Enters the sequence by passing only its two header bytes, so its children come next.
            next = content;
        } else if (tag == kObjectIdentifier) {
            // The length and bounds tests come first, so the three content bytes are read only
            // when they exist.
            if (length == sizeof(kEd25519Oid) && content + length <= der.size() && der[content] == kEd25519Oid[0] &&
                der[content + 1] == kEd25519Oid[1] && der[content + 2] == kEd25519Oid[2]) {
                isEd25519 = true;
            }
        } else if (tag == kBitString && isEd25519) {
            std::size_t keyStart = 0;
            // 33 bytes hold the key behind the count of unused bits; a bare 32 is accepted too.
            if (length == kEd25519PublicKeySize + 1) {
                keyStart = content + 1;  // after the unused-bits byte
            } else if (length == kEd25519PublicKeySize) {
                keyStart = content;
            } else {
                return std::nullopt;
            }
            // The declared length may run past the end of the input, so the copy is checked
            // against the real size.
            if (keyStart + kEd25519PublicKeySize > der.size()) {
                return std::nullopt;
            }
            return Binary(der.begin() + static_cast<std::ptrdiff_t>(keyStart),
                          der.begin() + static_cast<std::ptrdiff_t>(keyStart + kEd25519PublicKeySize));
        }
        // Nothing is left to read. Otherwise the position grows by at least the two header bytes,
        // so the loop ends.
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
    const auto* crypto = Crypto();
    if (crypto == nullptr) {
        LOG(ERROR) << "Unable to make an Ed25519 signature";
        return std::nullopt;
    }
    // Takes only the first 32 bytes; libcrypto derives the public key from them for the comparison
    // below.
    const std::unique_ptr<EVP_PKEY, KeyFree> key(
        crypto->newRawPrivateKey(EVP_PKEY_ED25519, nullptr, secretKey.data(), kSeedSize));
    std::uint8_t publicKey[kEd25519PublicKeySize];
    std::size_t publicKeySize = sizeof(publicKey);
    if (!key || crypto->getRawPublicKey(key.get(), publicKey, &publicKeySize) != 1 ||
        publicKeySize != kEd25519PublicKeySize) {
        LOG(ERROR) << "Unable to load the Ed25519 key";
        return std::nullopt;
    }
    // The key is signed with as its seed derives it; a stored public half that
    // differs would make the signature check against the wrong key.
    if (crypto->memcmp(publicKey, secretKey.data() + kSeedSize, kEd25519PublicKeySize) != 0) {
        LOG(ERROR) << "Public half of the secret key does not belong to its seed";
        return std::nullopt;
    }
    const std::unique_ptr<EVP_MD_CTX, EvpContextFree> context(crypto->newContext());
    Binary signature(kSignatureSize);
    // Goes in as the room available and comes back as the length written.
    std::size_t signatureSize = signature.size();
    // No digest is named, since Ed25519 does its own hashing; for the same reason the message is
    // passed whole in a single call.
    if (!context || crypto->digestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        crypto->digestSign(context.get(), signature.data(), &signatureSize, message, size) != 1 ||
        signatureSize != kSignatureSize) {
        LOG(ERROR) << "Unable to make an Ed25519 signature";
        return std::nullopt;
    }
    return signature;
}

Binary Sha512(const std::uint8_t* data, std::size_t size)
{
    // Callers recognise failure by the size: 64 bytes on success, none otherwise.
    Binary digest(kSha512Size);
    unsigned int digestSize = 0;
    const auto* crypto = Crypto();
    // The null test must stay first, as the later operands call through the pointer.
    if (crypto == nullptr ||
        crypto->digest(data, size, digest.data(), &digestSize, crypto->sha512(), nullptr) != 1 ||
        digestSize != kSha512Size) {
        // Only a missing library or an allocation failure inside it gets here.
        LOG(ERROR) << "Unable to compute SHA-512";
        return {};
    }
    return digest;
}

struct Sha512Hasher::Context {
    // Stays null without the library; the constructor then leaves ok false, and no later call
    // reaches Crypto().
    std::unique_ptr<EVP_MD_CTX, EvpContextFree> digest{Crypto() != nullptr ? Crypto()->newContext() : nullptr};
    bool ok = false;
};

Sha512Hasher::Sha512Hasher() : context_(std::make_unique<Context>())
{
    context_->ok = context_->digest && Crypto()->digestInit(context_->digest.get(), Crypto()->sha512(), nullptr) == 1;
}

Sha512Hasher::~Sha512Hasher() = default;

void Sha512Hasher::Update(const std::uint8_t* data, std::size_t size)
{
    // The first failure sticks: later data is ignored and Final returns an empty result. Empty
    // chunks are skipped before their data pointer matters.
    if (context_->ok && size > 0) {
        context_->ok = Crypto()->digestUpdate(context_->digest.get(), data, size) == 1;
    }
}

Binary Sha512Hasher::Final()
{
    Binary digest(kSha512Size);
    unsigned int digestSize = 0;
    const bool ok = context_->ok && Crypto()->digestFinal(context_->digest.get(), digest.data(), &digestSize) == 1 &&
                    digestSize == kSha512Size;
    // The context is spent once finalised, so a second call returns an empty result instead of
    // finalising again.
    context_->ok = false;
    if (!ok) {
        LOG(ERROR) << "Unable to compute SHA-512";
        return {};
    }
    return digest;
}

Ed25519TwoPassSigner::Ed25519TwoPassSigner(const Binary& secretKey)
{
    if (secretKey.size() != kSeedSize + kEd25519PublicKeySize) {
        LOG(ERROR) << "Secret key has the wrong size: " << secretKey.size();
        return;
    }
    // A repeated call returns 1, not 0, so only negative values mean failure.
    if (sodium_init() < 0) {
        LOG(ERROR) << "Unable to initialise libsodium";
        return;
    }
    std::uint8_t derivedSecret[crypto_sign_SECRETKEYBYTES];
    const bool derived = crypto_sign_ed25519_seed_keypair(publicKey_, derivedSecret, secretKey.data()) == 0;
    // libsodium insists on writing the full secret key; only the public half is wanted, so the
    // copy is wiped whatever the outcome.
    sodium_memzero(derivedSecret, sizeof(derivedSecret));
    if (!derived || sodium_memcmp(publicKey_, secretKey.data() + kSeedSize, kEd25519PublicKeySize) != 0) {
        LOG(ERROR) << "Public half of the secret key does not belong to its seed";
        return;
    }
    // The expanded key: its first half, clamped, is the secret scalar; its
    // second half goes in front of the message for the nonce.
    std::uint8_t expanded[64];
    crypto_hash_sha512(expanded, secretKey.data(), kSeedSize);
    // Clamping clears the three lowest bits and the top bit and sets the one below it. The scalar
    // is little-endian: a multiple of 8 from 2^254 up to below 2^255.
    expanded[0] &= 248;
    expanded[31] &= 127;
    expanded[31] |= 64;
    // The reduction reads 64 bytes, so the 32-byte scalar is widened with zeros at its high end.
    // Reducing it modulo the group order leaves the signature unchanged.
    std::uint8_t wide[64] = {};
    std::memcpy(wide, expanded, 32);
    crypto_core_ed25519_scalar_reduce(scalar_, wide);
    hasher_ = std::make_unique<Sha512Hasher>();
    // Starts the nonce hash with the secret prefix; UpdateFirst appends the message to it.
    hasher_->Update(expanded + 32, 32);
    sodium_memzero(expanded, sizeof(expanded));
    sodium_memzero(wide, sizeof(wide));
    // Reached only after every check; the early returns above skip it, and each pass tests it.
    valid_ = true;
}

Ed25519TwoPassSigner::~Ed25519TwoPassSigner()
{
    Wipe();
}

// Clears the secret scalar and the nonce, and drops the hasher, whose state derives from the
// secret prefix during the first pass. The public key and the nonce point are no secrets and stay.
void Ed25519TwoPassSigner::Wipe()
{
    sodium_memzero(scalar_, sizeof(scalar_));
    sodium_memzero(nonce_, sizeof(nonce_));
    hasher_.reset();
}

void Ed25519TwoPassSigner::UpdateFirst(const std::uint8_t* data, std::size_t size)
{
    if (valid_ && pass_ == 1) {
        // The message may arrive in chunks of any size; only the order of its bytes counts.
        hasher_->Update(data, size);
    }
}

// Closes the first pass: its hash, reduced modulo the group order, is the nonce, and the nonce
// times the base point is the first half of the signature. The second hash then begins with that
// point and the public key, and awaits the message.
bool Ed25519TwoPassSigner::StartSecond()
{
    if (!valid_ || pass_ != 1) {
        return false;
    }
    const Binary hash = hasher_->Final();
    // An empty result means the hash failed; it must not be read as 64 bytes below.
    if (hash.size() != kSha512Size) {
        valid_ = false;
        Wipe();
        return false;
    }
    crypto_core_ed25519_scalar_reduce(nonce_, hash.data());
    // A nonce of zero has no point; it would take a SHA-512 value that is a
    // multiple of the group order.
    if (crypto_scalarmult_ed25519_base_noclamp(noncePoint_, nonce_) != 0) {
        LOG(ERROR) << "Unable to make an Ed25519 signature";
        valid_ = false;
        Wipe();
        return false;
    }
    hasher_ = std::make_unique<Sha512Hasher>();
    hasher_->Update(noncePoint_, sizeof(noncePoint_));
    hasher_->Update(publicKey_, sizeof(publicKey_));
    pass_ = 2;
    return true;
}

// Needs the same message bytes as the first pass, in the same order, though the chunks may be cut
// differently. The nonce was derived from the first reading and must belong to the message being
// signed.
void Ed25519TwoPassSigner::UpdateSecond(const std::uint8_t* data, std::size_t size)
{
    if (valid_ && pass_ == 2) {
        hasher_->Update(data, size);
    }
}

// Computes the second half as challenge * scalar + nonce modulo the group order, the challenge
// being the reduced hash of point, public key and message. The result has the same bytes
// SignEd25519 gives for this key and message.
std::optional<Binary> Ed25519TwoPassSigner::Finish()
{
    if (!valid_ || pass_ != 2) {
        Wipe();
        return std::nullopt;
    }
    const Binary hash = hasher_->Final();
    // Set before the hash is checked, so the signer gives at most one signature, even after a
    // failure.
    pass_ = 3;
    if (hash.size() != kSha512Size) {
        Wipe();
        return std::nullopt;
    }
    std::uint8_t challenge[32];
    crypto_core_ed25519_scalar_reduce(challenge, hash.data());
    Binary signature(kSignatureSize);
    // Bytes 0 to 31 hold the nonce point, 32 to 63 the scalar computed below.
    std::memcpy(signature.data(), noncePoint_, 32);
    std::uint8_t product[32];
    crypto_core_ed25519_scalar_mul(product, challenge, scalar_);
    crypto_core_ed25519_scalar_add(signature.data() + 32, product, nonce_);
    // The product subtracted from the published second half would give the nonce, so it is wiped
    // like the other secrets.
    sodium_memzero(product, sizeof(product));
    Wipe();
    return signature;
}

}  // namespace kesto
