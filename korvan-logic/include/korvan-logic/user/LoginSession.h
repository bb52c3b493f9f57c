#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kesto-utils/Types.h"
#include "korvan-logic/user/IUserManager.h"

namespace korvan::user {

// The id of the one session that stands for every browser in userless mode.
constexpr SessionId UserlessSessionId = 4294967295ULL;

struct KeyPair {
    kesto::Binary publicKey;
    kesto::Binary secretKey;
};

// Opens sealed boxes made for a key pair.
class Cipher {
public:
    static std::optional<std::vector<unsigned char>> Decrypt(const kesto::Binary& sealed, const KeyPair& keys);
};

// A random id other than 0 and UserlessSessionId.
SessionId CreateSessionId();

// One dialogue with a user: the name it was opened for, whether it is logged
// in, and a key pair with single-use nonces for the secrets a browser sends.
// Main loop only.
class LoginSession {
public:
    static constexpr std::size_t kMaxNonces = 10;

    LoginSession(const std::string& uniqueName, bool openedOnInstrument);
    // The userless session.
    LoginSession();
    LoginSession(const LoginSession&) = delete;
    LoginSession& operator=(const LoginSession&) = delete;
    ~LoginSession();

    SessionId GetId() const { return id_; }
    const std::string& GetUniqueName() const { return uniqueName_; }
    bool IsOpenedOnInstrument() const { return openedOnInstrument_; }
    bool IsLoggedIn() const { return loggedIn_; }
    void SetLoggedIn()
    {
        loggedIn_ = true;
        wasLoggedIn_ = true;
    }
    // Its login has ended: logged in once and out since.
    bool LoginEnded() const { return wasLoggedIn_ && !loggedIn_; }
    void SetLoggedOut() { loggedIn_ = false; }
    // The network address the session's last password came from (empty: none
    // came over the network), and the id of the device token that request
    // held for the session's name (empty: none); what wrong passwords cost is
    // counted by them.
    const std::string& GetWebPeer() const { return webPeer_; }
    const std::string& GetWebDevice() const { return webDevice_; }
    void SetWebPeer(std::string address, std::string device)
    {
        webPeer_ = std::move(address);
        webDevice_ = std::move(device);
    }
    kesto::Binary GetPublicKey() const { return keys_.publicKey; }
    // At most kMaxNonces are outstanding: a new one replaces the oldest.
    std::optional<std::string> CreateNonce();
    // The secret after an outstanding nonce in the sealed Base64 text; the nonce
    // is used up. Empty for anything else.
    std::optional<std::string> Decrypt(const std::string& base64);
    // The same secret without using the nonce up: for work that looks ahead
    // at what a later Decrypt of the same text will give.
    std::optional<std::string> Peek(const std::string& base64);

private:
    std::optional<std::string> Open(const std::string& base64, bool useUpNonce);

    SessionId id_;
    bool openedOnInstrument_;
    bool loggedIn_ = false;
    bool wasLoggedIn_ = false;
    std::string uniqueName_;
    std::string webPeer_;
    std::string webDevice_;
    KeyPair keys_;
    std::vector<std::string> nonces_;
};

}  // namespace korvan::user
