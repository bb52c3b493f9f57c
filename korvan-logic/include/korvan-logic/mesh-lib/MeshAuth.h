#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace kesto::mesh {

// The site secret and what it proves. Instruments of one site share a 32-byte
// secret; their datagrams, their requests for a peer's store and the store
// answers carry a message authentication code made with it, so a host that
// only knows the public site id is neither merged nor given the store.
//
// A request for the store answers a challenge that the answering instrument
// put into one of its recent datagrams, so a recorded request cannot be
// replayed later to read the store again, and no clock has to agree.
class MeshAuth {
public:
    static constexpr std::size_t kSecretBytes = 32;
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    explicit MeshAuth(std::chrono::seconds challengeLifetime = std::chrono::seconds(120), SteadyClock clock = {});

    // Raw secret bytes; anything but kSecretBytes bytes clears it.
    void SetSecret(const std::string& secret);
    bool HasSecret() const;

    // Lower-case hex code over the purpose and each part, each with its length
    // first; empty without a secret.
    std::string Sign(std::string_view purpose, std::initializer_list<std::string_view> parts) const;
    // False without a secret, and for anything but the exact code.
    bool Verify(std::string_view purpose, std::initializer_list<std::string_view> parts, std::string_view code) const;

    // The challenge for the next datagram: a fresh one once the newest is a
    // quarter of its lifetime old.
    std::string CurrentChallenge();
    bool IsRecentChallenge(std::string_view challenge) const;

    // Headers of a request for a peer's store and of its answer.
    static constexpr const char* kChallengeHeader = "X-Mesh-Challenge";
    static constexpr const char* kNonceHeader = "X-Mesh-Nonce";
    static constexpr const char* kAuthHeader = "X-Mesh-Auth";

    // A request for the store of the peer that sent challenge: a fresh nonce
    // and the code over both.
    struct FetchProof {
        std::string challenge;
        std::string nonce;
        std::string code;
    };
    FetchProof ProveFetch(const std::string& challenge) const;
    // True for a request that answers one of our recent challenges with the
    // secret.
    bool CheckFetch(std::string_view challenge, std::string_view nonce, std::string_view code) const;
    // The code of a store answer to the request with nonce, over its body.
    std::string SignAnswer(std::string_view nonce, std::string_view body) const;
    bool CheckAnswer(std::string_view nonce, std::string_view body, std::string_view code) const;

    // A new random secret, for a new site.
    static std::string CreateSecret();
    // 16 random bytes as hex.
    static std::string CreateNonce();

private:
    struct Challenge {
        std::string text;
        std::chrono::steady_clock::time_point issued;
    };

    std::chrono::seconds lifetime_;
    SteadyClock clock_;
    mutable std::mutex mutex_;
    std::string secret_;
    std::deque<Challenge> challenges_;
};

}  // namespace kesto::mesh
