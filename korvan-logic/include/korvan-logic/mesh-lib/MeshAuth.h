#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
// put into one of its recent datagrams, names the requesting and the answering
// address and carries a nonce that is accepted once: a recorded request cannot
// be replayed, nor a proof made for one instrument be handed on to another,
// and no clock has to agree.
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

    // This process's instance of the mesh: a random text that its datagrams
    // carry, so the receiver knows its own datagrams whatever address they
    // seem to come from.
    const std::string& Instance() const { return instance_; }

    // The challenge for the next datagram: a fresh one once the newest is a
    // quarter of its lifetime old.
    std::string CurrentChallenge();
    bool IsRecentChallenge(std::string_view challenge) const;

    // Headers of a request for a peer's store and of its answer.
    static constexpr const char* kChallengeHeader = "X-Mesh-Challenge";
    static constexpr const char* kNonceHeader = "X-Mesh-Nonce";
    static constexpr const char* kAuthHeader = "X-Mesh-Auth";
    // The answering instrument's clock for the ages of its answer.
    static constexpr const char* kTimeHeader = "X-Mesh-Time";

    // A request from requester (our address as the peer sees it) for the store
    // of the peer at target that sent challenge: a fresh nonce and the code
    // over all four.
    struct FetchProof {
        std::string challenge;
        std::string nonce;
        std::string code;
    };
    FetchProof ProveFetch(const std::string& challenge, const std::string& requester,
                          const std::string& target) const;
    // Why a store request was refused; empty when it is accepted.
    enum class FetchCheck { kAccepted, kNotProven, kStaleChallenge, kSpentNonce, kNotForUs };
    // Accepts a request from requester that answers one of our recent
    // challenges with the secret, names one of ourAddresses as its target and
    // carries a nonce not seen before; the nonce is then spent.
    FetchCheck CheckFetch(std::string_view challenge, std::string_view nonce, std::string_view code,
                          std::string_view requester, std::string_view target,
                          const std::function<bool(std::string_view)>& isOurAddress);
    // The code of a store answer to the request with nonce, over the
    // answerer's clock and the body.
    std::string SignAnswer(std::string_view nonce, std::string_view time, std::string_view body) const;
    bool CheckAnswer(std::string_view nonce, std::string_view time, std::string_view body,
                     std::string_view code) const;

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
    // Nonces of accepted requests, kept while their challenge could still be
    // answered.
    std::map<std::string, std::chrono::steady_clock::time_point> spentNonces_;
    std::string instance_;
};

}  // namespace kesto::mesh
