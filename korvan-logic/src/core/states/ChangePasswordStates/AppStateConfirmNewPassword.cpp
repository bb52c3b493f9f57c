/*
 * Takes the repeated entry of a new password, compares it with the first entry and, when both
 * match, changes the password of the session's user. Keyboard input leads through the comparison
 * and a hash preparation off the loop to Change(), which does the change, a log-in where the
 * session has none yet, and the audit entry. asking_ is set while hashes are being prepared and
 * keeps a second entry from starting another change. Each outcome ends in a change of state or
 * domain, except when there is no user manager: then the entry is dropped.
 */
#include "korvan-logic/core/states/ChangePasswordStates/AppStateConfirmNewPassword.h"

#include <libintl.h>
#include <sodium.h>

#include <optional>
#include <utility>

#include "kesto-utils/Log.h"
#include "kesto-utils/TaskContext.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainChangePassword.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/report/NamedActor.h"
#include "korvan-logic/user/PasswordHashAhead.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {
namespace {

constexpr int kCategoryUser = 4;

// The user of a session, as a row names them.
std::shared_ptr<const kesto::TaskContext> UserOf(user::UserManager& users, user::SessionId session)
{
    // A session without a name or type still gives an actor, with an empty unique name and
    // kUndefined, so callers need no null check.
    auto actor = std::make_shared<report::NamedActor>();
    actor->uniqueName = users.GetUniqueName(session).value_or(std::string());
    actor->userType = static_cast<int>(users.GetUserType(session).value_or(kesto::UserType::kUndefined));
    if (const auto name = users.GetFullName(session)) {
        actor->firstName = name->first;
        actor->lastName = name->second;
    }
    return actor;
}

}  // namespace

AppStateConfirmNewPassword::AppStateConfirmNewPassword(std::shared_ptr<AppComponents> components,
                                                       StateDomainChangePassword* domain, user::SessionId session,
                                                       const std::string& currentPassword,
                                                       const std::string& newPassword) :
    AppStateOf(components, domain),
    userManager_(components->GetUserManager()),
    audittrailWriter_(components->GetAudittrailWriter()),
    session_(session),
    currentPassword_(currentPassword),
    newPassword_(newPassword)
{
}

AppStateConfirmNewPassword::~AppStateConfirmNewPassword()
{
    // Wiped before the strings release their memory, since a plain destructor would leave the
    // password bytes there.
    sodium_memzero(currentPassword_.data(), currentPassword_.size());
    sodium_memzero(newPassword_.data(), newPassword_.size());
}

void AppStateConfirmNewPassword::OnEnter()
{
    StartKeyboardInput();
    ShowPasswordInput(std::nullopt, std::string(gettext("CONFIRM NEW PASSWORD")));
}

void AppStateConfirmNewPassword::OnExit()
{
    asking_.reset();
    StopKeyboardInput();
}

void AppStateConfirmNewPassword::OnPowerButtonPressed()
{
    domain_->ChangeToDomainMenuScreen();
}

// Reports to the audit trail if there is one and to the log in either case. It changes no state:
// the caller picks the next screen.
void AppStateConfirmNewPassword::Fail(kesto::ErrorCode code, const std::string& what)
{
    if (audittrailWriter_) {
        audittrailWriter_->WriteCodeWithParameter(code, what);
    }
    LOG(ERROR) << what << ": " << kesto::GetErrorMessage(code);
}

void AppStateConfirmNewPassword::OnKeyboardInputComplete(const std::string& text)
{
    if (asking_) {
        return;  // the password is still being changed
    }
    // sodium_memcmp reads the same number of bytes from both sides, so the sizes must be compared
    // first. It takes the same time wherever the first difference lies.
    if (text.size() != newPassword_.size() || sodium_memcmp(text.data(), newPassword_.data(), text.size()) != 0) {
        GetDomain().ChangeToStateIncorrectConfirmedPassword(currentPassword_);
        return;
    }
    if (!userManager_) {
        return;
    }
    // The current password's check and the new one's hash (which an expired
    // password's log-in then checks again) are made on a thread of their own
    // first: each takes a large part of a second. The screen stays meanwhile.
    auto hashes = std::make_shared<user::PreparedPasswordHashes>();
    user::PlanForSessionUser(*userManager_, session_, currentPassword_, *hashes);
    if (const auto name = userManager_->GetUniqueName(session_)) {
        user::PlanForNewPassword(*userManager_, *name, newPassword_, *hashes);
    }
    // With no hash to prepare, the change runs at once within this call.
    if (hashes->Empty()) {
        Change();
        return;
    }
    asking_ = std::make_shared<int>(0);
    user::AfterHashesOffLoop(std::move(hashes), asking_, [this] {
        asking_.reset();
        Change();
    });
}

void AppStateConfirmNewPassword::Change()
{
    kesto::ErrorCode code = userManager_->ChangePassword(session_, currentPassword_, newPassword_);
    if (code != kesto::kNoError) {
        Fail(code, "Failed to change password");
        // Only a password that breaks the constraints leads back into the dialog, with the current
        // password handed on. Other codes go to the error domain.
        if (code == kPasswordViolatesConstraints) {
            GetDomain().ChangeToStateNoncompliantPassword(currentPassword_);
        } else {
            domain_->ChangeToDomainError(code);
        }
        return;
    }
    // The flow came from a log-in with an expired password: the change is
    // the act of the user it logs in, although nobody was logged in as the
    // touch was taken.
    std::optional<kesto::TaskContext::Scope> author;
    // The log-in uses the new password, so it must follow the successful change. If it fails, the
    // password stays changed but no audit entry for the change is written.
    if (!userManager_->IsLoggedIn(session_)) {
        code = userManager_->LogIn(session_, newPassword_);
        if (code != kesto::kNoError) {
            Fail(code, "Failed to login user");
            domain_->ChangeToDomainError(code);
            return;
        }
        // Built after the log-in and held outside this block, so that the scope still covers the
        // audit entry below.
        author.emplace(UserOf(*userManager_, session_));
    }
    if (audittrailWriter_) {
        audittrailWriter_->Write(kCategoryUser, "User changed password");
    }
    GetDomain().ChangeToStatePasswordChangedSuccessfully();
}

}  // namespace korvan::core
