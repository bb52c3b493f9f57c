#pragma once

#include <optional>

#include "kesto-utils/Types.h"

namespace kesto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;

// The raw 32-byte Ed25519 key of a DER SubjectPublicKeyInfo (for Ed25519 the
// 44 bytes 30 2A 30 05 06 03 2B 65 70 03 21 00 followed by the key). Only the
// short length form is understood; a key of any other algorithm gives nothing.
std::optional<Binary> GetEd25519PublicKeyFromDer(const Binary& der);

}  // namespace kesto
