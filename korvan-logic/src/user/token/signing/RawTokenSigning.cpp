/*
 * Signs and checks a token dictionary's signed data with libsodium's detached signatures. Sign and
 * IsSignatureValid both take their bytes from GetSignedData, so a signature holds only while that
 * data stays unchanged. The signature to check comes from an entry of the dictionary itself,
 * whereas Sign hands its result back and stores nothing. Failures are logged and show as an empty
 * value or false.
 */
#include "korvan-logic/user/token/signing/RawTokenSigning.h"

#include <sodium.h>

#include "kesto-utils/Log.h"

namespace korvan::user::token::signing {

kesto::Binary RawTokenSigning::GetKeyForUserType(const kesto::UserType& type, const kesto::Binary& siteKey,
                                                 const kesto::Binary& serviceKey)
{
    if (type != kesto::UserType::kServiceEngineer) {
        return siteKey;
    }
    // An empty key is logged but still returned; IsSignatureValid then refuses it by its length.
    if (serviceKey.empty()) {
        LOG(ERROR) << "Service key empty, but needed for service engineer";
    }
    return serviceKey;
}

kesto::Binary RawTokenSigning::ReadSignature(const korvan::token::TokenDataDictionary& dictionary)
{
    const auto* entry = dictionary.FindEntry(kSignatureEntry);
    if (entry == nullptr) {
        LOG(WARNING) << "No Signature found";
        return {};
    }
    return entry->GetData();
}

bool RawTokenSigning::IsSignatureValid(const korvan::token::TokenDataDictionary& dictionary, const kesto::Binary& key)
{
    // libsodium reads a fixed number of bytes through the bare pointer and learns no size, so the
    // length has to be checked before the call.
    if (key.size() != crypto_sign_PUBLICKEYBYTES) {
        LOG(ERROR) << "Wrong key length: " << key.size();
        return false;
    }
    const auto signature = ReadSignature(dictionary);
    // This also covers a missing entry, for which ReadSignature gives a value of size 0.
    if (signature.size() != crypto_sign_BYTES) {
        LOG(ERROR) << "Wrong signature size in token: " << signature.size();
        return false;
    }
    const auto message = dictionary.GetSignedData();
    if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) != 0) {
        LOG(WARNING) << "Signature could not be verified with public key.";
        return false;
    }
    LOG(INFO) << "Signature is valid.";
    return true;
}

kesto::Binary RawTokenSigning::Sign(const korvan::token::TokenDataDictionary& dictionary, const kesto::Binary& key)
{
    if (key.size() != crypto_sign_SECRETKEYBYTES) {
        LOG(ERROR) << "Wrong secret key length: " << key.size();
        return {};
    }
    const auto message = dictionary.GetSignedData();
    kesto::Binary signature(crypto_sign_BYTES);
    // The length output may be null because a detached signature always has crypto_sign_BYTES
    // bytes.
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), key.data());
    return signature;
}

}  // namespace korvan::user::token::signing
