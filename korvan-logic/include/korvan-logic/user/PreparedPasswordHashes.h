#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/Types.h"

namespace korvan::user {

// The hash of a password in a hash form ("argon2id:ops=..:mem=..", or empty for
// the old BLAKE2b form) with a salt. Argon2id takes a noticeable fraction of a
// second: never on the main loop where it can be avoided.
kesto::ErrorCode ComputePasswordHash(const std::string& algorithm, const std::string& salt,
                                     const std::string& password, kesto::Binary& hash);

// Password hashes computed ahead, off the main loop, for a work that then runs
// on the main loop as it always did. While a Scope of them is open on a
// thread, a User on that thread takes a prepared hash instead of computing it,
// and a new password's salt is the one drawn for it here. A hash not prepared
// is computed as before: a prediction that missed costs time, never a
// different outcome.
//
// Passwords are kept only as keyed digests; everything is wiped when the
// object ends.
class PreparedPasswordHashes {
public:
    PreparedPasswordHashes();
    ~PreparedPasswordHashes();
    PreparedPasswordHashes(const PreparedPasswordHashes&) = delete;
    PreparedPasswordHashes& operator=(const PreparedPasswordHashes&) = delete;

    // The hash a record with this form and salt will ask for.
    void Add(const std::string& algorithm, const std::string& salt, const std::string& password);
    // A password about to be set on a record without a usable salt (a new
    // user): a salt is drawn now and its default-form hash prepared.
    void AddNewSalt(const std::string& password);
    bool Empty() const { return items_.empty(); }

    // Computes every hash: the long part, on any thread but the main loop's.
    void Compute();

    // Makes the prepared hashes known to records on the calling thread.
    class Scope {
    public:
        explicit Scope(const PreparedPasswordHashes& hashes);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const PreparedPasswordHashes* previous_;
    };

    // For User: the prepared hash of these inputs in the calling thread's
    // open scope, if any.
    static bool Find(const std::string& algorithm, const std::string& salt, const std::string& password,
                     kesto::Binary& hash);
    // For User: the salt drawn for a new record's password in the open scope.
    static std::optional<std::string> NewSaltFor(const std::string& password);

    // Called on the computing thread before each Argon2id hash; tests see
    // where hashing runs through it.
    static void SetHashObserver(std::function<void()> observer);
    static void NotifyHashObserver();

private:
    struct Item {
        std::string algorithm;
        std::string salt;
        kesto::Binary passwordKey;
        std::string password;  // until computed
        bool newSalt = false;
        kesto::Binary hash;
        bool computed = false;
    };
    kesto::Binary KeyOf(const std::string& password) const;
    const Item* FindItem(const std::string& algorithm, const std::string& salt, const kesto::Binary& key) const;

    kesto::Binary digestKey_;
    std::vector<Item> items_;
};

}  // namespace korvan::user
