/*
 * Holds the instrument's Ed25519 key pair and the key for device tokens, and signs data with the
 * pair. With a key file, construction either loads the keys or, if the document is empty, creates
 * and stores them; a file that is damaged or does not fit leaves the object without a pair.
 * ReadPair and IsMatchingPair decide what fits, both for loading and for CheckShape. The token key
 * is handled only after the pair has been accepted, and it is given up if it cannot be stored.
 * Secrets are overwritten before their memory is released.
 */
#include "korvan-logic/settings/DeviceKeys.h"

#include <sys/stat.h>

#include <cstring>

#include <sodium.h>

#include "kesto-utils/Ed25519Key.h"
#include "kesto-utils/Encoding.h"
#include "kesto-utils/Log.h"

namespace korvan::settings {
namespace {

// libsodium gets bare pointers and assumes these sizes, so a differing constant would let it read
// or write past the buffers. Such a mismatch stops the build here.
static_assert(DeviceKeys::kPrivateKeySize == crypto_sign_SECRETKEYBYTES);
static_assert(DeviceKeys::kPublicKeySize == crypto_sign_PUBLICKEYBYTES);
static_assert(DeviceKeys::kSignatureSize == crypto_sign_BYTES);

// The AlgorithmIdentifier of id-Ed25519 (1.3.101.112), without parameters.
constexpr std::uint8_t kAlgorithmIdentifier[] = {0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70};
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kBitString = 0x03;

// sodium_init answers 0 the first time, 1 if the library is already initialised and -1 on failure.
// Only negative values are errors, so this may be called before each use.
bool InitialiseSodium()
{
    if (sodium_init() < 0) {
        LOG(ERROR) << "Unable to initialise the crypto library";
        return false;
    }
    return true;
}

}  // namespace

DeviceKeys::DeviceKeys(std::shared_ptr<kesto::JsonFile> keyFile) : keyFile_(std::move(keyFile))
{
    LoadOrCreate();
}

// Takes a ready pair without a file, so nothing is stored, and the token key is a random one that
// lives as long as this object. If the library fails to initialise, the token key stays empty.
DeviceKeys::DeviceKeys(kesto::Binary privateKey, kesto::Binary publicKey) :
    privateKey_(std::move(privateKey)), publicKey_(std::move(publicKey))
{
    if (InitialiseSodium()) {
        deviceTokenKey_.assign(kDeviceTokenKeySize, 0);
        crypto_auth_keygen(deviceTokenKey_.data());
    }
}

DeviceKeys::~DeviceKeys()
{
    // A vector frees its memory without clearing it. sodium_memzero is used because the compiler
    // may drop an ordinary memset just before the release; the public key needs no such care.
    for (auto* secret : {&privateKey_, &deviceTokenKey_}) {
        if (!secret->empty()) {
            sodium_memzero(secret->data(), secret->size());
        }
    }
}

// Wraps the raw public key in the DER structure that common crypto tools read. With 32 key bytes
// the bit string is 33 long, one more for the count of unused bits, and the sequence holds 7 + 32
// + 3 = 42 bytes, which makes 44 in all. The lengths are written as single bytes, which DER
// permits only below 128.
kesto::Binary DeviceKeys::GetPublicKeyDer() const
{
    const std::size_t bitStringLength = publicKey_.size() + 1;
    const std::size_t sequenceLength = sizeof(kAlgorithmIdentifier) + publicKey_.size() + 3;
    kesto::Binary der;
    der.reserve(sequenceLength + 2);
    der.push_back(kSequence);
    der.push_back(static_cast<std::uint8_t>(sequenceLength));
    der.insert(der.end(), std::begin(kAlgorithmIdentifier), std::end(kAlgorithmIdentifier));
    der.push_back(kBitString);
    der.push_back(static_cast<std::uint8_t>(bitStringLength));
    der.push_back(0x00);  // no unused bits
    der.insert(der.end(), publicKey_.begin(), publicKey_.end());
    return der;
}

bool DeviceKeys::IsMatchingPair(const kesto::Binary& privateKey, const kesto::Binary& publicKey)
{
    // The sizes come first because the calls below read fixed lengths, whatever the vectors really
    // hold.
    if (privateKey.size() != kPrivateKeySize || publicKey.size() != kPublicKeySize) {
        return false;
    }
    if (!InitialiseSodium()) {
        return false;
    }
    // The public half is derived from the seed rather than taken from the copy in
    // the secret key, so a secret key with a foreign public half is caught as well.
    kesto::Binary derivedPublic(kPublicKeySize);
    kesto::Binary derivedSecret(kPrivateKeySize);
    crypto_sign_seed_keypair(derivedPublic.data(), derivedSecret.data(), privateKey.data());
    // The secret key consists of the 32-byte seed followed by the public key. Comparing the whole
    // derived secret checks its embedded public half, and the second comparison checks the
    // separately stored public key. sodium_memcmp takes the same time wherever the bytes differ.
    const bool matches = sodium_memcmp(derivedSecret.data(), privateKey.data(), kPrivateKeySize) == 0 &&
                         sodium_memcmp(derivedPublic.data(), publicKey.data(), kPublicKeySize) == 0;
    sodium_memzero(derivedSecret.data(), derivedSecret.size());
    return matches;
}

std::optional<kesto::Binary> DeviceKeys::Sign(const kesto::Binary& message) const
{
    return Sign(message.data(), message.size());
}

// Gives no signature both when the pair is not valid and when signing fails; the two cases differ
// only in the log, so callers have to check the result.
std::optional<kesto::Binary> DeviceKeys::Sign(const std::uint8_t* message, std::size_t size) const
{
    if (!IsValid()) {
        LOG(ERROR) << "Device keys are not a valid key pair <- refusing to sign";
        return std::nullopt;
    }
    auto signature = kesto::SignEd25519(privateKey_, message, size);
    if (!signature) {
        LOG(ERROR) << "Unable to sign with the device keys";
    }
    return signature;
}

// Answers with an empty text if the document holds a usable pair, otherwise with the reason. The
// keys are read into local buffers, and the private one is wiped even after success.
std::string DeviceKeys::CheckShape(const Json::Value& document)
{
    kesto::Binary privateKey;
    kesto::Binary publicKey;
    const std::string misfit = ReadPair(document, privateKey, publicKey);
    if (!privateKey.empty()) {
        sodium_memzero(privateKey.data(), privateKey.size());
    }
    return misfit;
}

// Fills both outputs before the pair is checked. After "not a valid key pair" they hold the
// rejected bytes, which the caller has to wipe; the earlier returns leave them untouched.
std::string DeviceKeys::ReadPair(const Json::Value& document, kesto::Binary& privateKey, kesto::Binary& publicKey)
{
    if (!document.isObject()) {
        return "not an object";
    }
    // find gives a null pointer for a missing member and adds nothing to the document, but it
    // needs an object, hence the check before it.
    const Json::Value* keys = document.find(kDeviceKeysMember, kDeviceKeysMember + std::strlen(kDeviceKeysMember));
    if (keys == nullptr || !keys->isObject()) {
        return "no key pair";
    }
    const Json::Value* publicText = keys->find(kPublicKeyMember, kPublicKeyMember + std::strlen(kPublicKeyMember));
    const Json::Value* privateText = keys->find(kPrivateKeyMember, kPrivateKeyMember + std::strlen(kPrivateKeyMember));
    if (publicText == nullptr || privateText == nullptr || !publicText->isString() || !privateText->isString()) {
        return "no key pair";
    }
    privateKey = kesto::HexStringToBinary(privateText->asString());
    publicKey = kesto::HexStringToBinary(publicText->asString());
    if (!IsMatchingPair(privateKey, publicKey)) {
        return "not a valid key pair";
    }
    return {};
}

void DeviceKeys::LoadOrCreate()
{
    if (!keyFile_) {
        LOG(ERROR) << "No key file for the device keys <- the keys are not kept";
        CreateAndStore();
        return;
    }
    // The pair is the instrument's identity: every export and backup it signed
    // is checked against it. A key file that exists but cannot be used is kept
    // as found and never replaced by a new pair; only an instrument that never
    // had a key file gets one.
    if (keyFile_->IsDamaged()) {
        LOG(ERROR) << "The device key file and its backup are damaged <- no key pair: nothing is signed until the "
                      "file is mended";
        return;
    }
    const Json::Value& document = keyFile_->GetJson();
    if (document.isNull()) {
        LOG(INFO) << "No device keys found <- creating a new key pair";
        CreateAndStore();
        return;
    }
    // Only a null document counts as a first start. An object without keys, such as {}, is not
    // null, so it ends here with "no key pair" and is not filled in.
    if (const std::string misfit = ReadPair(document, privateKey_, publicKey_); !misfit.empty()) {
        LOG(ERROR) << "Device keys in the key file are unusable (" << misfit
                   << ") <- the file is kept as found and nothing is signed";
        if (!privateKey_.empty()) {
            sodium_memzero(privateKey_.data(), privateKey_.size());
        }
        privateKey_.clear();
        publicKey_.clear();
        return;
    }
    LoadOrCreateDeviceTokenKey();
    RestrictKeyFileAccess();
}

// Needs a key file whose document is an object, which LoadOrCreate has made sure of by reading the
// pair first. A missing key is created without an error, while text of the wrong length is
// reported before it is replaced.
void DeviceKeys::LoadOrCreateDeviceTokenKey()
{
    static_assert(kDeviceTokenKeySize == crypto_auth_KEYBYTES);
    Json::Value& document = keyFile_->GetJson();
    const Json::Value* text =
        document.find(kDeviceTokenKeyMember, kDeviceTokenKeyMember + std::strlen(kDeviceTokenKeyMember));
    if (text != nullptr && text->isString()) {
        deviceTokenKey_ = kesto::HexStringToBinary(text->asString());
        if (deviceTokenKey_.size() == kDeviceTokenKeySize) {
            return;
        }
        sodium_memzero(deviceTokenKey_.data(), deviceTokenKey_.size());
        LOG(ERROR) << "The device token key in the key file is unusable <- a new one is made; devices log in anew";
    }
    deviceTokenKey_.assign(kDeviceTokenKeySize, 0);
    if (!InitialiseSodium()) {
        // The buffer holds only zeros at this point, and clearing it keeps them from being taken
        // for a key.
        deviceTokenKey_.clear();
        return;
    }
    crypto_auth_keygen(deviceTokenKey_.data());
    // A file taken from its backup is left as found: the key then serves this run only.
    if (keyFile_->LoadedFromBackup()) {
        return;
    }
    // document refers to the content of the file object itself, so this assignment is what Write
    // stores.
    document[kDeviceTokenKeyMember] = kesto::BinaryToHexString(deviceTokenKey_);
    if (!keyFile_->Write()) {
        DropUnstoredDeviceTokenKey();
    }
}

void DeviceKeys::DropUnstoredDeviceTokenKey()
{
    // A token made with a key no later start knows would be refused after the
    // next restart without a word: no token is given until a start can keep its key.
    LOG(ERROR) << "The device token key could not be stored in the key file <- no device token is given in this run";
    // The key is taken out of the document in memory as well, otherwise a later write could store
    // a key that is no longer in use.
    keyFile_->GetJson().removeMember(kDeviceTokenKeyMember);
    if (!deviceTokenKey_.empty()) {
        sodium_memzero(deviceTokenKey_.data(), deviceTokenKey_.size());
    }
    deviceTokenKey_.clear();
}

// Makes the pair and the token key together and stores them with a single write. Without a key
// file both still work, but only in this run.
void DeviceKeys::CreateAndStore()
{
    // The zeros only give the buffers their size for libsodium to write into. On failure both are
    // emptied, so that no zero-filled pair remains.
    publicKey_.assign(kPublicKeySize, 0);
    privateKey_.assign(kPrivateKeySize, 0);
    if (!InitialiseSodium() || crypto_sign_keypair(publicKey_.data(), privateKey_.data()) != 0) {
        LOG(ERROR) << "Unable to create device keys";
        publicKey_.clear();
        privateKey_.clear();
        return;
    }
    deviceTokenKey_.assign(kDeviceTokenKeySize, 0);
    crypto_auth_keygen(deviceTokenKey_.data());
    if (!keyFile_) {
        return;
    }
    Json::Value& document = keyFile_->GetJson();
    if (!document.isObject()) {
        document = Json::Value(Json::objectValue);
    }
    Json::Value& keys = document[kDeviceKeysMember];
    if (!keys.isObject()) {
        keys = Json::Value(Json::objectValue);
    }
    keys[kPublicKeyMember] = kesto::BinaryToHexString(publicKey_);
    keys[kPrivateKeyMember] = kesto::BinaryToHexString(privateKey_);
    document[kDeviceTokenKeyMember] = kesto::BinaryToHexString(deviceTokenKey_);
    // The file itself reports how its write failed; the pair then serves this run only.
    if (!keyFile_->Write()) {
        LOG(ERROR) << "The new device key pair could not be stored in the key file <- it signs for this run only";
        DropUnstoredDeviceTokenKey();
    }
    RestrictKeyFileAccess();
}

// Leaves the key file and its backup readable and writable by their owner alone, because both can
// hold the private key.
void DeviceKeys::RestrictKeyFileAccess() const
{
    if (!keyFile_ || keyFile_->GetName().empty()) {
        return;
    }
    const std::string file = keyFile_->GetPath() + "/" + keyFile_->GetName();
    for (const std::string& path : {file, file + kesto::JsonFile::kBackupSuffix}) {
        struct stat status {};
        // lstat does not follow links, so a symbolic link is skipped here, as is a missing file.
        // Mode 0644 has group and other bits and becomes 0600; a file that is 0600 already is not
        // touched. An error is logged only if chmod was tried and failed.
        if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            (status.st_mode & (S_IRWXG | S_IRWXO)) != 0 && chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
            LOG(ERROR) << "Unable to restrict access to " << path;
        }
    }
}

}  // namespace korvan::settings
