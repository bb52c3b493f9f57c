/*
 * Proves with one shared secret that store requests and their answers come from holders of that
 * secret. The requester takes a challenge and signs it with a fresh nonce in ProveFetch; the
 * answering side passes the proof through CheckFetch and signs its answer over the same nonce,
 * which ties the answer to that one request. The secret, the challenges and the spent nonces share
 * one mutex. Each method that needs it takes it for itself, so CheckFetch calls Verify and
 * IsRecentChallenge before it locks.
 */
#include "korvan-logic/mesh-lib/MeshAuth.h"

#include <sodium.h>

#include <array>

#include "kesto-utils/Log.h"

namespace kesto::mesh {
namespace {

// Accepted requests are few (one per peer and change of the store); a full
// book of spent nonces refuses further requests rather than forgetting one
// that could still be replayed.
constexpr std::size_t kMaxSpentNonces = 4096;

// Writes the high half of each byte first, in lower case: the byte 0x3a becomes "3a". Verify
// compares this text directly, so a code in upper case does not match.
std::string Hex(const unsigned char* bytes, std::size_t size)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(kHex[bytes[i] >> 4U]);
        text.push_back(kHex[bytes[i] & 0x0fU]);
    }
    return text;
}

// Puts the length before the text as eight bytes, highest first: 258 becomes six zeros, then 1 and
// 2. Without it the parts {"ab", "c"} and {"a", "bc"} would feed the same bytes and share one
// code.
void FeedWithLength(crypto_auth_hmacsha512256_state& state, std::string_view text)
{
    std::array<unsigned char, 8> length{};
    std::uint64_t size = text.size();
    for (int i = 7; i >= 0; --i) {
        length[static_cast<std::size_t>(i)] = static_cast<unsigned char>(size & 0xffU);
        size >>= 8U;
    }
    crypto_auth_hmacsha512256_update(&state, length.data(), length.size());
    crypto_auth_hmacsha512256_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace

MeshAuth::MeshAuth(std::chrono::seconds challengeLifetime, SteadyClock clock) :
    lifetime_(challengeLifetime), clock_(clock ? std::move(clock) : SteadyClock(&std::chrono::steady_clock::now))
{
    // On failure randombytes falls back to its portable source.
    if (sodium_init() < 0) {
        // sodium_init returns 1 when the library was already initialised, so only a negative
        // result counts as failure.
        LOG(WARNING) << "libsodium did not initialise; the mesh's random numbers come from its portable source";
    }
    instance_ = CreateNonce();
}

// A secret of any size but kSecretBytes is stored as none: HasSecret turns false, Sign returns
// empty text and Verify refuses everything. The old bytes are wiped before the assignment, which
// may release their buffer.
void MeshAuth::SetSecret(const std::string& secret)
{
    const std::lock_guard lock(mutex_);
    if (!secret_.empty()) {
        sodium_memzero(secret_.data(), secret_.size());
    }
    secret_ = secret.size() == kSecretBytes ? secret : std::string();
}

bool MeshAuth::HasSecret() const
{
    const std::lock_guard lock(mutex_);
    return !secret_.empty();
}

// The purpose is the first thing fed, so equal parts signed for two purposes give different codes.
// The order of the parts counts too. Empty text means that no secret is set.
std::string MeshAuth::Sign(std::string_view purpose, std::initializer_list<std::string_view> parts) const
{
    static_assert(crypto_auth_hmacsha512256_KEYBYTES == kSecretBytes);
    const std::lock_guard lock(mutex_);
    if (secret_.empty()) {
        return {};
    }
    crypto_auth_hmacsha512256_state state;
    crypto_auth_hmacsha512256_init(&state, reinterpret_cast<const unsigned char*>(secret_.data()), secret_.size());
    FeedWithLength(state, purpose);
    for (const std::string_view part : parts) {
        FeedWithLength(state, part);
    }
    std::array<unsigned char, crypto_auth_hmacsha512256_BYTES> code{};
    crypto_auth_hmacsha512256_final(&state, code.data());
    return Hex(code.data(), code.size());
}

bool MeshAuth::Verify(std::string_view purpose, std::initializer_list<std::string_view> parts,
                      std::string_view code) const
{
    const std::string expected = Sign(purpose, parts);
    // Without the test for empty, an instrument with no secret would accept an empty code. The
    // sizes must agree first, because sodium_memcmp reads that many bytes from both; its time does
    // not depend on where they differ.
    return !expected.empty() && expected.size() == code.size() &&
           sodium_memcmp(expected.data(), code.data(), expected.size()) == 0;
}

// Hands out the newest challenge until a quarter of the lifetime has passed, then adds another;
// earlier ones stay valid. With a lifetime of 60 s a challenge is handed out for its first 15 s,
// which leaves the requester at least 45 s to use it.
std::string MeshAuth::CurrentChallenge()
{
    const auto now = clock_();
    const std::lock_guard lock(mutex_);
    while (!challenges_.empty() && now - challenges_.front().issued >= lifetime_) {
        challenges_.pop_front();
    }
    if (challenges_.empty() || now - challenges_.back().issued >= lifetime_ / 4) {
        challenges_.push_back({CreateNonce(), now});
    }
    return challenges_.back().text;
}

bool MeshAuth::IsRecentChallenge(std::string_view challenge) const
{
    const auto now = clock_();
    const std::lock_guard lock(mutex_);
    for (const Challenge& issued : challenges_) {
        // The age is tested here as well, since expired challenges are removed only when
        // CurrentChallenge runs.
        if (now - issued.issued < lifetime_ && issued.text.size() == challenge.size() &&
            sodium_memcmp(issued.text.data(), challenge.data(), challenge.size()) == 0) {
            return true;
        }
    }
    return false;
}

MeshAuth::FetchProof MeshAuth::ProveFetch(const std::string& challenge, const std::string& requester,
                                          const std::string& target) const
{
    FetchProof proof{challenge, CreateNonce(), {}};
    // The order must match the list that CheckFetch verifies. With no secret the code stays empty
    // and CheckFetch answers kNotProven.
    proof.code = Sign("store request", {proof.challenge, proof.nonce, requester, target});
    return proof;
}

MeshAuth::FetchCheck MeshAuth::CheckFetch(std::string_view challenge, std::string_view nonce, std::string_view code,
                                          std::string_view requester, std::string_view target,
                                          const std::function<bool(std::string_view)>& isOurAddress)
{
    // The code is checked first, so the more specific refusals below go only to a requester that
    // holds the secret. The nonce is booked last, so a request refused on the way spends none.
    if (nonce.empty() || requester.empty() || !Verify("store request", {challenge, nonce, requester, target}, code)) {
        return FetchCheck::kNotProven;
    }
    if (!IsRecentChallenge(challenge)) {
        return FetchCheck::kStaleChallenge;
    }
    // A proof made for another instrument (one that relays it to us) names
    // that instrument, not us.
    if (!isOurAddress || !isOurAddress(target)) {
        return FetchCheck::kNotForUs;
    }
    const auto now = clock_();
    const std::lock_guard lock(mutex_);
    // A nonce is kept for one lifetime after acceptance. Its challenge was issued earlier and has
    // expired by then, so a repeat is refused as stale once the nonce is forgotten.
    std::erase_if(spentNonces_, [&](const auto& spent) { return now - spent.second >= lifetime_; });
    if (spentNonces_.size() >= kMaxSpentNonces || !spentNonces_.emplace(std::string(nonce), now).second) {
        return FetchCheck::kSpentNonce;
    }
    return FetchCheck::kAccepted;
}

std::string MeshAuth::SignAnswer(std::string_view nonce, std::string_view time, std::string_view body) const
{
    // A purpose of its own keeps the code of a request from passing as that of an answer.
    return Sign("store answer", {nonce, time, body});
}

bool MeshAuth::CheckAnswer(std::string_view nonce, std::string_view time, std::string_view body,
                           std::string_view code) const
{
    return Verify("store answer", {nonce, time, body}, code);
}

std::string MeshAuth::CreateSecret()
{
    // These are raw bytes that may include zeros, so the string's size counts, not a terminator.
    std::string secret(kSecretBytes, '\0');
    randombytes_buf(secret.data(), secret.size());
    return secret;
}

std::string MeshAuth::CreateNonce()
{
    // Sixteen random bytes give 32 hex digits. Challenges and instance_ are drawn here too.
    std::array<unsigned char, 16> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    return Hex(nonce.data(), nonce.size());
}

}  // namespace kesto::mesh
