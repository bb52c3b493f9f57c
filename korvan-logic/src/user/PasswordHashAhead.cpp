/*
 * Foresees which password hashes a request will need and computes them on a thread of their own,
 * so that the main loop is not held up. The Plan functions fill a PreparedPasswordHashes from the
 * local user record; AfterHashesOffLoop computes the set and posts the continuation to the main
 * loop. There it runs inside a Scope, in which User finds the ready results. The plans must name
 * the algorithm and salt User will ask for, or the hash is computed again in place.
 */
#include "kesto-utils/OffLoopWorks.h"
#include "korvan-logic/user/PasswordHashAhead.h"

#include <atomic>
#include <thread>
#include <utility>

#include <sodium.h>

#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/LoginSession.h"
#include "korvan-logic/user/PasswordRules.h"
#include "korvan-logic/user/User.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/util/MainLoopPost.h"

namespace korvan::user {
namespace {

std::atomic<std::size_t> gUnderWay{0};

std::shared_ptr<User> LocalRecord(UserManager& users, const std::string& uniqueName)
{
    const auto& store = users.GetLocalUserStore();
    return store ? std::dynamic_pointer_cast<User>(store->GetUser(uniqueName)) : nullptr;
}

}  // namespace

void PlanForUser(UserManager& users, const std::string& uniqueName, const std::string& password,
                 PreparedPasswordHashes& hashes)
{
    // Longer passwords are refused before any hash.
    if (password.size() > kMaxPasswordLength) {
        return;
    }
    const auto record = LocalRecord(users, uniqueName);
    if (!record) {
        return;
    }
    hashes.Add(record->GetHashAlgorithm(), record->GetSalt(), password);
    // A login may be followed by User::Rehash, which keeps a salt of this size but moves to the
    // default algorithm. A salt of another size is replaced there, so a hash made with it would
    // find no use.
    if (record->NeedsRehash() && record->GetSalt().size() == crypto_pwhash_SALTBYTES) {
        hashes.Add(PasswordHashAlgorithm::Default(), record->GetSalt(), password);
    }
}

void PlanForNewPassword(UserManager& users, const std::string& uniqueName, const std::string& password,
                        PreparedPasswordHashes& hashes)
{
    if (password.size() > kMaxPasswordLength) {
        return;
    }
    const auto record = LocalRecord(users, uniqueName);
    if (record && record->GetSalt().size() == crypto_pwhash_SALTBYTES) {
        hashes.Add(PasswordHashAlgorithm::Default(), record->GetSalt(), password);
    } else {
        hashes.AddNewSalt(password);
    }
}

void PlanForSessionUser(UserManager& users, SessionId session, const std::string& password,
                        PreparedPasswordHashes& hashes)
{
    if (const auto found = users.GetLoginSession(session)) {
        PlanForUser(users, found->GetUniqueName(), password, hashes);
    }
}

void ForSessionUserOffLoop(UserManager& users, SessionId session, const std::string& password,
                           std::weak_ptr<void> requester, std::function<void()> then)
{
    auto hashes = std::make_shared<PreparedPasswordHashes>();
    PlanForSessionUser(users, session, password, *hashes);
    // Nothing was planned, so then runs before this function returns, and requester is not looked
    // at.
    if (hashes->Empty()) {
        then();
        return;
    }
    AfterHashesOffLoop(std::move(hashes), std::move(requester), std::move(then));
}

void AfterHashesOffLoop(std::shared_ptr<PreparedPasswordHashes> hashes, std::weak_ptr<void> requester,
                        std::function<void()> then)
{
    ++gUnderWay;
    // Not joined: whoever asked may go before the hash ends, and leaving must
    // not wait for it on the main loop. The thread holds only what it shares.
    std::thread([hashes = std::move(hashes), requester = std::move(requester), then = std::move(then),
                 work = std::make_shared<kesto::OffLoopWorks::Registration>(
                     kesto::OffLoopWorks::Program().Begin(kesto::OffLoopKind::kPasswordHashing))]() mutable {
        hashes->Compute();
        util::PostToMainLoop([hashes, requester, then = std::move(then)] {
            // Lowers the count however the callback ends, also when then throws or is skipped
            // because requester has expired.
            struct Done {
                ~Done() { --gUnderWay; }
            } done;
            if (!requester.expired()) {
                // The open scope is kept per thread, so it must be opened here, on the thread that
                // runs then.
                const PreparedPasswordHashes::Scope scope(*hashes);
                then();
            }
        });
        work->End();
    }).detach();
}

std::size_t HashesUnderWay()
{
    return gUnderWay.load();
}

}  // namespace korvan::user
