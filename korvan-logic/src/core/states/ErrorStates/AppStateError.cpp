#include "korvan-logic/core/states/ErrorStates/AppStateError.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>
#include <utility>

#include "head_generated.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainError.h"
#include "korvan-logic/gas/Exception.h"
#include "korvan-logic/local_ui/MainWindow.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {
namespace {

constexpr kesto::ErrorCode kErrorInHead = static_cast<kesto::ErrorCode>(-82047);
constexpr kesto::ErrorCode kNoMemoryLeft = static_cast<kesto::ErrorCode>(46694);
// Where a change could not be settled, the way back after the files it names.
// (The screen breaks the detail after its last hyphen that fits.)
constexpr const char* kUnsettledWayBack = " - RESTART ONCE ROOM IS MADE";
// The files a settings restore replaces, and the one whose damage leaves no
// user whose login could be trusted.
constexpr const char* kRestoredFiles[] = {"instrument-settings.json", "instrument-settings-validation.json"};
constexpr const char* kUserListFile = "local-user-list.json";

// The session's user, logged in or not yet, may restore the settings.
bool MayRestore(user::UserManager& users, user::SessionId session)
{
    const auto type = users.GetUserType(session);
    return type == kesto::UserType::kSysAdmin || type == kesto::UserType::kServiceEngineer;
}

}  // namespace

AppStateError::AppStateError(std::shared_ptr<AppComponents> components, StateDomainError* domain,
                             kesto::ErrorCode code) :
    AppStateOf(std::move(components), domain),
    code_(code)
{
}

std::string AppStateError::SpellOutExceptionType(int type)
{
    const auto& values = Head::EnumValuesExceptionType();
    if (type < 0 || static_cast<std::size_t>(type) >= std::size(values)) {
        return {};
    }
    const std::string name = Head::EnumNameExceptionType(static_cast<Head::ExceptionType>(type));
    std::string spelled;
    for (std::size_t i = 1; i < name.size(); ++i) {
        const char c = name[i];
        if (!spelled.empty() && std::isupper(static_cast<unsigned char>(c)) != 0) {
            spelled += ' ';
        }
        spelled += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return spelled;
}

void AppStateError::OnEnter()
{
    std::map<std::string, std::string> values;
    AddUserInfoToScreenVariables(values);
    values["number"] = kesto::GetErrorCodeLabel(code_);
    values["message"] = kesto::GetErrorTitleFirstLine(code_);
    const auto& exception = GetDomain().GetHeadException();
    if (code_ == kErrorInHead && exception) {
        // The head's own words; the head error was audited where it was met.
        values["submessage"] = SpellOutExceptionType(static_cast<int>(exception->type));
    } else {
        const auto files = code_ == kesto::JsonFile::kErrorLoadFailed ? components_->GetFileRepository() : nullptr;
        const std::vector<std::string> damaged = files ? files->GetDamagedFiles() : std::vector<std::string>{};
        const auto unsettled = UnsettledChange();
        if (const auto audit = components_->GetAudittrailWriter()) {
            if (!damaged.empty()) {
                audit->WriteCodeWithParameter(code_, files->GetDamagedFilesText());
            } else if (unsettled) {
                audit->WriteCodeWithParameter(code_, *unsettled);
            } else {
                audit->WriteCode(code_);
            }
        }
        values["submessage"] = kesto::GetErrorTitleSecondLine(code_);
        if (!damaged.empty()) {
            // The file to mend; the log and the row name every one.
            const std::string more = damaged.size() > 1 ? " (+" + std::to_string(damaged.size() - 1) + ")" : "";
            values["detail"] = damaged.front() + more;
        } else if (unsettled) {
            // The file changed last, and how to get back: the row names every one.
            const auto comma = unsettled->rfind(", ");
            values["detail"] = (comma == std::string::npos ? *unsettled : unsettled->substr(comma + 2) + " (+)") +
                               kUnsettledWayBack;
        }
    }
    if (screen_) {
        // Bound to this trackable state: the cached screen keeps no slot into a gone state.
        screen_->ShowErrorScreenWithPowerOff(values, sigc::hide(sigc::mem_fun(*this, &AppStateError::PowerOff)),
                                             sigc::hide(sigc::mem_fun(*this, &AppStateError::Restart)));
    }
}

void AppStateError::PowerOff()
{
    GetDomain().ChangeToDomainPowerOff();
}

void AppStateError::Restart()
{
    // A damaged file was read before anything ran, and what stands in for it
    // is built into every part: only a new start reads the mended file.
    const auto window = components_->GetMainWindow();
    // A change that could not be settled is taken back only by a new start:
    // the start-up road would leave it standing.
    if (UnsettledChange()) {
        if (window) {
            window->RequestRestart();
        } else {
            LOG(ERROR) << "A change stands unsettled: only a new start of the program takes it back";
        }
        return;
    }
    if (code_ == kesto::JsonFile::kErrorLoadFailed && window) {
        window->RequestRestart();
        return;
    }
    GetDomain().ChangeToDomainStartupWarnings();
}

std::optional<std::string> AppStateError::UnsettledChange() const
{
    const auto store = code_ == kNoMemoryLeft ? components_->GetReportStore() : nullptr;
    return store ? store->UnsettledChange() : std::nullopt;
}

bool AppStateError::TakesRestoreLogins() const
{
    const auto files = code_ == kesto::JsonFile::kErrorLoadFailed ? components_->GetFileRepository() : nullptr;
    if (!files || !components_->GetUserManager()) {
        return false;
    }
    const std::vector<std::string> damaged = files->GetDamagedFiles();
    const auto isDamaged = [&damaged](const std::string& name) {
        return std::find(damaged.begin(), damaged.end(), name) != damaged.end();
    };
    return !isDamaged(kUserListFile) && std::any_of(std::begin(kRestoredFiles), std::end(kRestoredFiles), isDamaged);
}

bool AppStateError::TakesWebLogins() const
{
    return TakesRestoreLogins() ||
           (components_->GetUserManager() && GetDomain().GetEndedTimeCalibration().has_value());
}

int AppStateError::GetLoginReadyState() const
{
    return TakesWebLogins() ? components_->GetUserManager()->GetLoginAvailability() : AppState::GetLoginReadyState();
}

int AppStateError::GetLogoutReadyState() const
{
    return TakesWebLogins() ? components_->GetUserManager()->GetLogoutAvailability() : AppState::GetLogoutReadyState();
}

kesto::ErrorCode AppStateError::KeepRestoreSession(kesto::ErrorCode opened, user::SessionId* session)
{
    const auto users = components_->GetUserManager();
    if ((opened != kesto::kNoError && opened != user::UserManager::kNoPassword) || *session == 0 ||
        !TakesRestoreLogins()) {
        return opened;
    }
    if (!MayRestore(*users, *session)) {
        LOG(WARNING) << "Web session refused while the instrument is stopped: only a system administrator or a "
                        "service engineer may restore the settings";
        users->RemoveLoginSession(*session);
        *session = 0;
        return kOpenSessionNotAllowed;
    }
    return opened;
}

kesto::ErrorCode AppStateError::OnWebOpenSession(user::SessionId* session, const kesto::Binary& token)
{
    if (!TakesWebLogins()) {
        return AppState::OnWebOpenSession(session, token);
    }
    return KeepRestoreSession(components_->GetUserManager()->OpenLoginSessionWithToken(session, token), session);
}

kesto::ErrorCode AppStateError::OnWebOpenSessionWithUsername(user::SessionId* session, const std::string& userName)
{
    if (!TakesWebLogins()) {
        return AppState::OnWebOpenSessionWithUsername(session, userName);
    }
    return KeepRestoreSession(components_->GetUserManager()->OpenLoginSession(session, userName), session);
}

kesto::ErrorCode AppStateError::OnWebLogIn(user::SessionId session, const std::string& password)
{
    if (!TakesWebLogins()) {
        return AppState::OnWebLogIn(session, password);
    }
    const auto users = components_->GetUserManager();
    if (const auto login = components_->GetLoginService(); login && login->GetSessionId() != 0) {
        return user::UserManager::kLoginNotAllowed;
    }
    if (TakesRestoreLogins() && !MayRestore(*users, session)) {
        return kOpenSessionNotAllowed;
    }
    // The error stays on screen: RESTART reads the restored file.
    return users->LogIn(session, password);
}

kesto::ErrorCode AppStateError::OnWebLogOut(user::SessionId session)
{
    if (!TakesWebLogins()) {
        return AppState::OnWebLogOut(session);
    }
    // A session ends only its own login.
    const auto users = components_->GetUserManager();
    return users->IsLoggedIn(session) ? users->LogOut(session) : kesto::kNoError;
}

void AppStateError::OnHeadError(const gas::Exception& exception)
{
    LOG(WARNING) << "Try to overwrite error state with head error: " << gas::ToString(exception);
}

void AppStateError::OnError(kesto::ErrorCode code)
{
    LOG(WARNING) << "Try to overwrite error state with other error: " << kesto::GetErrorMessage(code);
}

}  // namespace korvan::core
