#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kesto-utils/JsonFile.h"
#include "kesto-utils/Types.h"

namespace korvan::settings {

// The instrument's own Ed25519 signing key pair. It signs the exported archives
// and XML documents; the public key travels with every signature in DER form.
//
// The pair lives in the key file as hexadecimal text ("DeviceKeys"."PublicKey",
// "DeviceKeys"."PrivateKey"). A new pair is made only when there is no key file
// at all. A file that exists but holds no usable pair (missing, of the wrong
// length, halves that do not belong together) is kept as found and the device
// signs nothing: a new pair would silently disown everything signed before.
// The key file is kept readable by its owner only.
//
// The same file keeps the key that signs the browsers' device tokens
// ("DeviceTokenKey", 32 bytes as hexadecimal text), made once beside a usable
// pair. Losing it costs only that devices are strangers until they log in
// again, so a missing or unusable one is replaced by a new one. A new one the
// file refuses to store is not used: no device token is given in that run.
//
// Built and used on the main loop; after construction the object is only read.
class DeviceKeys {
public:
    static constexpr std::size_t kPrivateKeySize = 64;
    static constexpr std::size_t kPublicKeySize = 32;
    static constexpr std::size_t kSignatureSize = 64;
    static constexpr std::size_t kPublicKeyDerSize = 44;

    static constexpr const char* kKeyFileName = "instrument-device-keys.json";
    static constexpr const char* kDeviceKeysMember = "DeviceKeys";
    static constexpr const char* kPublicKeyMember = "PublicKey";
    static constexpr const char* kPrivateKeyMember = "PrivateKey";
    static constexpr const char* kDeviceTokenKeyMember = "DeviceTokenKey";
    static constexpr std::size_t kDeviceTokenKeySize = 32;

    // Loads the pair from the key file, or, when the file holds nothing at all,
    // makes a new one and writes it there.
    explicit DeviceKeys(std::shared_ptr<kesto::JsonFile> keyFile);

    // Why a key file document holds no usable pair; empty when it does. The
    // file's loader takes the backup for such a document.
    static std::string CheckShape(const Json::Value& document);
    // Takes the two byte strings as they are; no file is bound and nothing is
    // written. A pair that is not valid (IsValid) refuses to sign.
    DeviceKeys(kesto::Binary privateKey, kesto::Binary publicKey);
    ~DeviceKeys();
    DeviceKeys(const DeviceKeys&) = delete;
    DeviceKeys& operator=(const DeviceKeys&) = delete;

    // The 64-byte secret key (32-byte seed followed by the public key).
    kesto::Binary GetPrivateKey() const { return privateKey_; }
    // The 32 raw public-key bytes.
    kesto::Binary GetPublicKey() const { return publicKey_; }
    // The public key as X.509 SubjectPublicKeyInfo (id-Ed25519, 44 bytes).
    kesto::Binary GetPublicKeyDer() const;

    // True when the secret key has 64 bytes, the public key 32, and the public key
    // is the one the secret key carries.
    bool IsValid() const { return IsMatchingPair(privateKey_, publicKey_); }
    static bool IsMatchingPair(const kesto::Binary& privateKey, const kesto::Binary& publicKey);

    // The key of the device tokens (empty when the key file is unusable or
    // refused to store a new one). Its
    // bytes never reach the log.
    const kesto::Binary& GetDeviceTokenKey() const { return deviceTokenKey_; }

    // A 64-byte detached signature of message; none, after an error log, when the
    // pair is not valid.
    std::optional<kesto::Binary> Sign(const kesto::Binary& message) const;
    std::optional<kesto::Binary> Sign(const std::uint8_t* message, std::size_t size) const;

private:
    static std::string ReadPair(const Json::Value& document, kesto::Binary& privateKey, kesto::Binary& publicKey);
    void LoadOrCreate();
    void CreateAndStore();
    void RestrictKeyFileAccess() const;
    // Takes the token key of the file, or makes one and writes the file again.
    void LoadOrCreateDeviceTokenKey();
    // Forgets a token key the key file refused to store, and says so.
    void DropUnstoredDeviceTokenKey();

    std::shared_ptr<kesto::JsonFile> keyFile_;
    kesto::Binary privateKey_;
    kesto::Binary publicKey_;
    kesto::Binary deviceTokenKey_;
};

}  // namespace korvan::settings
