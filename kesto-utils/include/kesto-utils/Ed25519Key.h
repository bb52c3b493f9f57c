#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "kesto-utils/Types.h"

namespace kesto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;

// The raw 32-byte Ed25519 key of a DER SubjectPublicKeyInfo (for Ed25519 the
// 44 bytes 30 2A 30 05 06 03 2B 65 70 03 21 00 followed by the key). Only the
// short length form is understood; a key of any other algorithm gives nothing.
std::optional<Binary> GetEd25519PublicKeyFromDer(const Binary& der);

}  // namespace kesto

namespace kesto {

// Ed25519 detached signature (deterministic: the same key and message always
// give the same 64 bytes) of size bytes at message, with the 64-byte secret
// key (seed followed by public key). Absent when the key is not 64 bytes or its
// public half does not belong to its seed.
std::optional<Binary> SignEd25519(const Binary& secretKey, const std::uint8_t* message, std::size_t size);

// SHA-512 of size bytes at data.
Binary Sha512(const std::uint8_t* data, std::size_t size);

}  // namespace kesto

namespace kesto {

// SHA-512 of data handed over in pieces.
class Sha512Hasher {
public:
    Sha512Hasher();
    ~Sha512Hasher();
    Sha512Hasher(const Sha512Hasher&) = delete;
    Sha512Hasher& operator=(const Sha512Hasher&) = delete;

    void Update(const std::uint8_t* data, std::size_t size);
    // The digest of everything handed over; empty after a failure of the library.
    // The hasher is used up.
    Binary Final();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// The same signature SignEd25519 gives, for a message too large to hold in
// memory. Plain Ed25519 hashes the message twice (once for the nonce, once for
// the challenge, which needs the nonce's point first), so the message is handed
// over twice, whole and in the same order: first to UpdateFirst, then, after
// StartSecond, to UpdateSecond. Pre-hashed Ed25519 would need one pass but gives
// other signature bytes, which no verifier of these documents accepts.
class Ed25519TwoPassSigner {
public:
    // secretKey: 64 bytes, seed followed by the public key; a key of another
    // size or whose public half does not belong to its seed makes the signer
    // unusable (IsValid false, Finish empty).
    explicit Ed25519TwoPassSigner(const Binary& secretKey);
    ~Ed25519TwoPassSigner();
    Ed25519TwoPassSigner(const Ed25519TwoPassSigner&) = delete;
    Ed25519TwoPassSigner& operator=(const Ed25519TwoPassSigner&) = delete;

    bool IsValid() const { return valid_; }
    void UpdateFirst(const std::uint8_t* data, std::size_t size);
    // Ends the first pass. False when the signer is unusable or the calls came
    // out of order.
    bool StartSecond();
    void UpdateSecond(const std::uint8_t* data, std::size_t size);
    // The 64 signature bytes; absent when unusable or out of order. The secret
    // values are wiped either way.
    std::optional<Binary> Finish();

private:
    void Wipe();

    bool valid_ = false;
    int pass_ = 1;
    std::uint8_t scalar_[32] = {};   // the clamped secret scalar, reduced
    std::uint8_t publicKey_[32] = {};
    std::uint8_t nonce_[32] = {};
    std::uint8_t noncePoint_[32] = {};
    std::unique_ptr<Sha512Hasher> hasher_;
};

}  // namespace kesto
