/*
 * Holds password hashes computed ahead of use and hands them out where a hash would otherwise be
 * computed. Add and AddNewSalt collect what is needed, Compute fills in the hashes, and a Scope
 * makes the set visible to the static Find and NewSaltFor on its thread. Passwords are looked up
 * by a keyed digest, as the plain text is wiped after computing. Adding comes before Compute, and
 * Compute before the Scope.
 */
#include "korvan-logic/user/PreparedPasswordHashes.h"

#include <mutex>
#include <utility>

#include <sodium.h>

#include "kesto-utils/Encoding.h"
#include "korvan-logic/user/User.h"

namespace korvan::user {
namespace {

// The scope open on this thread: only the main loop opens one.
thread_local const PreparedPasswordHashes* tOpenScope = nullptr;

std::mutex gObserverMutex;
std::function<void()> gObserver;

// Zeroed before clear, which only sets the length to 0 and may leave the characters in memory.
void Wipe(std::string& text)
{
    sodium_memzero(text.data(), text.size());
    text.clear();
}

}  // namespace

PreparedPasswordHashes::PreparedPasswordHashes() : digestKey_(crypto_generichash_KEYBYTES)
{
    randombytes_buf(digestKey_.data(), digestKey_.size());
}

PreparedPasswordHashes::~PreparedPasswordHashes()
{
    for (auto& item : items_) {
        Wipe(item.password);
        sodium_memzero(item.passwordKey.data(), item.passwordKey.size());
        sodium_memzero(item.hash.data(), item.hash.size());
    }
    sodium_memzero(digestKey_.data(), digestKey_.size());
}

kesto::Binary PreparedPasswordHashes::KeyOf(const std::string& password) const
{
    kesto::Binary key(crypto_generichash_BYTES);
    crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(password.data()),
                       password.size(), digestKey_.data(), digestKey_.size());
    return key;
}

void PreparedPasswordHashes::Add(const std::string& algorithm, const std::string& salt, const std::string& password)
{
    auto key = KeyOf(password);
    if (FindItem(algorithm, salt, key) != nullptr) {
        return;
    }
    items_.push_back(Item{algorithm, salt, std::move(key), password, false, {}, false});
}

void PreparedPasswordHashes::AddNewSalt(const std::string& password)
{
    // Ten random bytes become 16 Base64 characters, exactly the salt size Argon2id takes.
    kesto::Binary bytes(10);
    randombytes_buf(bytes.data(), bytes.size());
    items_.push_back(
        Item{PasswordHashAlgorithm::Default(), kesto::EncodeBase64(bytes), KeyOf(password), password, true, {}, false});
}

// Runs once only: the passwords are wiped, and a second run would hash empty texts under the old
// keys. An item that fails is not marked as computed, so Find passes over it and its caller
// computes for itself.
void PreparedPasswordHashes::Compute()
{
    for (auto& item : items_) {
        item.computed = ComputePasswordHash(item.algorithm, item.salt, item.password, item.hash) == kesto::kNoError;
        Wipe(item.password);
    }
}

const PreparedPasswordHashes::Item* PreparedPasswordHashes::FindItem(const std::string& algorithm,
                                                                     const std::string& salt,
                                                                     const kesto::Binary& key) const
{
    for (const auto& item : items_) {
        if (item.algorithm == algorithm && item.salt == salt && item.passwordKey.size() == key.size() &&
            sodium_memcmp(item.passwordKey.data(), key.data(), key.size()) == 0) {
            return &item;
        }
    }
    return nullptr;
}

PreparedPasswordHashes::Scope::Scope(const PreparedPasswordHashes& hashes) : previous_(tOpenScope)
{
    // Only the address is kept, so the set must outlive the scope. The destructor brings back the
    // scope around it, which lets scopes nest.
    tOpenScope = &hashes;
}

PreparedPasswordHashes::Scope::~Scope()
{
    tOpenScope = previous_;
}

bool PreparedPasswordHashes::Find(const std::string& algorithm, const std::string& salt, const std::string& password,
                                  kesto::Binary& hash)
{
    if (tOpenScope == nullptr) {
        return false;
    }
    const Item* item = tOpenScope->FindItem(algorithm, salt, tOpenScope->KeyOf(password));
    if (item == nullptr || !item->computed) {
        return false;
    }
    hash = item->hash;
    return true;
}

std::optional<std::string> PreparedPasswordHashes::NewSaltFor(const std::string& password)
{
    if (tOpenScope == nullptr) {
        return std::nullopt;
    }
    const auto key = tOpenScope->KeyOf(password);
    for (const auto& item : tOpenScope->items_) {
        // The hash must be ready too, so that a Find with this salt succeeds afterwards.
        if (item.newSalt && item.computed && sodium_memcmp(item.passwordKey.data(), key.data(), key.size()) == 0) {
            return item.salt;
        }
    }
    return std::nullopt;
}

void PreparedPasswordHashes::SetHashObserver(std::function<void()> observer)
{
    const std::lock_guard<std::mutex> lock(gObserverMutex);
    gObserver = std::move(observer);
}

void PreparedPasswordHashes::NotifyHashObserver()
{
    // The observer runs under the lock and so must not call SetHashObserver or start an Argon2
    // hash itself.
    const std::lock_guard<std::mutex> lock(gObserverMutex);
    if (gObserver) {
        gObserver();
    }
}

}  // namespace korvan::user
