#pragma once

#include "kesto-utils/Enums.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/user/token/TokenDataDictionary.h"

namespace korvan::user::token::signing {

// Ed25519 detached signatures over the signed entries of a token.
class RawTokenSigning {
public:
    static constexpr korvan::token::TokenEntryMarker_t kSignatureEntry = 0xA317;

    static kesto::Binary GetKeyForUserType(const kesto::UserType& type, const kesto::Binary& siteKey,
                                           const kesto::Binary& serviceKey);
    static kesto::Binary ReadSignature(const korvan::token::TokenDataDictionary& dictionary);
    static bool IsSignatureValid(const korvan::token::TokenDataDictionary& dictionary, const kesto::Binary& key);
    // Empty for a secret key that is not 64 bytes long.
    static kesto::Binary Sign(const korvan::token::TokenDataDictionary& dictionary, const kesto::Binary& key);
};

}  // namespace korvan::user::token::signing
