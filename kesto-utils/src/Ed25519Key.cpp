#include "kesto-utils/Ed25519Key.h"

#include <cstdint>

namespace kesto {
namespace {

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kObjectIdentifier = 0x06;
constexpr std::uint8_t kBitString = 0x03;
// 1.3.101.112, id-Ed25519.
constexpr std::uint8_t kEd25519Oid[] = {0x2B, 0x65, 0x70};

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

}  // namespace kesto
