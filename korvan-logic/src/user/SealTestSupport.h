#pragma once

#include <sodium.h>

#include <string>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/Types.h"

namespace korvan::testing {

// What a browser sends for a password: the text (a session's nonce followed by
// the password) sealed to the session's public key, in base64.
inline std::string SealedTo(const kesto::Binary& publicKey, const std::string& plain)
{
    kesto::Binary sealed(plain.size() + crypto_box_SEALBYTES);
    crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                    publicKey.data());
    return kesto::EncodeBase64(sealed);
}

}  // namespace korvan::testing
