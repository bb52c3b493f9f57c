#pragma once

#include <cstddef>
#include <cstdint>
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
