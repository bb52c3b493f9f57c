/*
 * Checks Ed25519 signing and SHA-512 hashing against libsodium, which serves as a second
 * implementation. The signing tests make random key pairs on each run and compare whole signatures
 * byte by byte. The last test looks instead at which libraries the process has mapped, so it needs
 * a process in which nothing has been hashed or signed yet.
 */
#include "kesto-utils/Ed25519Key.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "kesto-utils/testing/MappedLibraries.h"


namespace {

struct KeyPair {
    // libsodium keeps the 32-byte seed first and the 32-byte public key after it, which the test
    // of mixed keys relies on.
    kesto::Binary secret = kesto::Binary(crypto_sign_SECRETKEYBYTES);
    kesto::Binary raw = kesto::Binary(crypto_sign_PUBLICKEYBYTES);
};

// Takes two digits per byte, so "ddaf" gives 0xDD, 0xAF. An odd last digit is dropped, and
// std::stoi throws on a pair such as "zz".
kesto::Binary FromHex(const std::string& hex)
{
    kesto::Binary bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

KeyPair NewKeyPair()
{
    KeyPair keys;
    crypto_sign_keypair(keys.raw.data(), keys.secret.data());
    return keys;
}

// Signatures made here must be the very bytes any other signer makes with the
// same key, or documents signed before and after a library change would differ.
TEST(Ed25519Signing, GivesTheSameSignaturesAsLibsodiumForAnyLength)
{
    // sodium_init gives 1 if an earlier test has already run it, which is no failure.
    ASSERT_GE(sodium_init(), 0);
    const KeyPair keys = NewKeyPair();
    // 127 and 128 bytes lie just below and at the block size of SHA-512, which Ed25519 uses
    // inside.
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{127}, std::size_t{128},
                                     std::size_t{1} << 20}) {
        SCOPED_TRACE(length);
        kesto::Binary message(length);
        if (!message.empty()) {
            randombytes_buf(message.data(), message.size());
        }
        kesto::Binary expected(crypto_sign_BYTES);
        // Ed25519 signing is deterministic, so equal bytes can be demanded and not just a valid
        // signature.
        crypto_sign_detached(expected.data(), nullptr, message.data(), message.size(), keys.secret.data());

        const auto signature = kesto::SignEd25519(keys.secret, message.data(), message.size());
        ASSERT_TRUE(signature);
        EXPECT_EQ(*signature, expected);
        EXPECT_EQ(crypto_sign_verify_detached(signature->data(), message.data(), message.size(), keys.raw.data()), 0);
    }
}

TEST(Ed25519Signing, RefusesKeysOfTheWrongSizeOrWithAForeignPublicHalf)
{
    ASSERT_GE(sodium_init(), 0);
    const KeyPair keys = NewKeyPair();
    const KeyPair other = NewKeyPair();
    const std::uint8_t message[] = {'x'};

    // The seed of one pair with the public key of the other has the correct 64 bytes, so a check
    // of the size alone would let it pass.
    kesto::Binary mixed(keys.secret.begin(), keys.secret.begin() + 32);
    mixed.insert(mixed.end(), other.raw.begin(), other.raw.end());
    const kesto::Binary seedOnly(keys.secret.begin(), keys.secret.begin() + 32);
    for (const auto& key : {mixed, seedOnly, kesto::Binary{}}) {
        EXPECT_FALSE(kesto::SignEd25519(key, message, sizeof(message))) << key.size();
    }
}

TEST(Sha512, MatchesTheStandardVectorAndLibsodium)
{
    ASSERT_GE(sodium_init(), 0);
    const std::string abc = "abc";
    EXPECT_EQ(kesto::Sha512(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()),
              FromHex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                      "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));

    // Three bytes over a mebibyte leave the last block partly filled.
    kesto::Binary large((std::size_t{1} << 20) + 3);
    randombytes_buf(large.data(), large.size());
    kesto::Binary expected(crypto_hash_sha512_BYTES);
    crypto_hash_sha512(expected.data(), large.data(), large.size());
    EXPECT_EQ(kesto::Sha512(large.data(), large.size()), expected);
    EXPECT_EQ(kesto::Sha512(nullptr, 0).size(), 64u);
}

// libcrypto is loaded by the first hash or signature, not at start: a program
// that never signs does not carry it.
TEST(Sha512, LoadsTheCryptoLibraryOnFirstUse)
{
    if (!kesto::testing::InFreshProcess()) {
        return;
    }
    ASSERT_FALSE(kesto::testing::IsMapped("libcrypto")) << "linked rather than loaded";
    const std::string abc = "abc";
    EXPECT_EQ(kesto::Sha512(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()).size(), 64U);
    EXPECT_TRUE(kesto::testing::IsMapped("libcrypto"));
}

}  // namespace
