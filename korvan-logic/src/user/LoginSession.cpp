/*
 * Gives each login session an id and a libsodium key pair of its own, so that a client can send a
 * secret sealed to the session's public key. CreateNonce has to come first: the client puts the
 * nonce in front of the secret before sealing, and Open accepts a text only if it starts with a
 * nonce still in the list. Decrypt then uses that nonce up, while Peek leaves it for a later call.
 */
#include "korvan-logic/user/LoginSession.h"

#include <sodium.h>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/Log.h"

namespace korvan::user {
namespace {

KeyPair NewKeyPair()
{
    KeyPair keys{kesto::Binary(crypto_box_PUBLICKEYBYTES), kesto::Binary(crypto_box_SECRETKEYBYTES)};
    crypto_box_keypair(keys.publicKey.data(), keys.secretKey.data());
    return keys;
}

}  // namespace

// Opens a libsodium sealed box. The sizes are checked first because the library reads keys of
// fixed length and because the subtraction below would wrap around for a text shorter than the
// overhead. With 48 bytes of overhead, 50 sealed bytes give 2 plain ones.
std::optional<std::vector<unsigned char>> Cipher::Decrypt(const kesto::Binary& sealed, const KeyPair& keys)
{
    if (sealed.size() < crypto_box_SEALBYTES || keys.publicKey.size() != crypto_box_PUBLICKEYBYTES ||
        keys.secretKey.size() != crypto_box_SECRETKEYBYTES) {
        return std::nullopt;
    }
    std::vector<unsigned char> plain(sealed.size() - crypto_box_SEALBYTES);
    const int result = crypto_box_seal_open(plain.data(), sealed.data(), sealed.size(), keys.publicKey.data(),
                                            keys.secretKey.data());
    if (result != 0) {
        LOG(ERROR) << "Decryption error: " << result;
        return std::nullopt;
    }
    return plain;
}

SessionId CreateSessionId()
{
    // Draws again on 0, which stands for no session, and on the id kept for the userless session.
    SessionId id = 0;
    while (id == 0 || id == UserlessSessionId) {
        randombytes_buf(&id, sizeof id);
    }
    return id;
}

LoginSession::LoginSession(const std::string& uniqueName, bool openedOnInstrument) :
    id_(CreateSessionId()), openedOnInstrument_(openedOnInstrument), uniqueName_(uniqueName), keys_(NewKeyPair())
{
}

LoginSession::LoginSession() :
    id_(UserlessSessionId), openedOnInstrument_(false), uniqueName_("N/A"), keys_(NewKeyPair())
{
}

LoginSession::~LoginSession()
{
    sodium_memzero(keys_.secretKey.data(), keys_.secretKey.size());
}

std::optional<std::string> LoginSession::CreateNonce()
{
    // A page asks a nonce for each try, and a try refused before its password
    // is opened (a login that must wait) never uses it: the oldest unused one
    // gives way, so that the session's user is never kept out by the waits.
    if (nonces_.size() >= kMaxNonces) {
        nonces_.erase(nonces_.begin());
    }
    kesto::Binary bytes(10);
    randombytes_buf(bytes.data(), bytes.size());
    nonces_.push_back(kesto::EncodeBase64(bytes));
    return nonces_.back();
}

std::optional<std::string> LoginSession::Decrypt(const std::string& base64)
{
    return Open(base64, true);
}

std::optional<std::string> LoginSession::Peek(const std::string& base64)
{
    return Open(base64, false);
}

std::optional<std::string> LoginSession::Open(const std::string& base64, bool useUpNonce)
{
    if (nonces_.empty()) {
        return std::nullopt;
    }
    const auto sealed = kesto::DecodeBase64Checked(base64);
    if (!sealed) {
        return std::nullopt;
    }
    auto plain = Cipher::Decrypt(*sealed, keys_);
    if (!plain) {
        return std::nullopt;
    }
    std::string text(plain->begin(), plain->end());
    sodium_memzero(plain->data(), plain->size());
    // What follows the matching nonce is the secret; a text that is the nonce alone gives an empty
    // secret, not a refusal.
    for (auto nonce = nonces_.begin(); nonce != nonces_.end(); ++nonce) {
        if (text.size() >= nonce->size() && text.compare(0, nonce->size(), *nonce) == 0) {
            std::string secret = text.substr(nonce->size());
            sodium_memzero(text.data(), text.size());
            if (useUpNonce) {
                // The same sealed text is refused from now on. The iterator is invalid after the
                // erase, so the loop must not go on.
                nonces_.erase(nonce);
            }
            return secret;
        }
    }
    sodium_memzero(text.data(), text.size());
    return std::nullopt;
}

}  // namespace korvan::user
