// The web's calls into the application controller: logins and logouts, the
// starts of procedures, and requests for another domain, each taken for the
// request that asks.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/HeldStarts.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/TaskContext.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/StateDomain.h"
#include "korvan-logic/core/domains/StateDomainFlowCalibration.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/core/domains/StateDomainTimeCalibration.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/report/NamedActor.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "korvan-logic/user/LoginSession.h"
#include "korvan-logic/user/UserManager.h"
#include "core/ProcedureMarks.h"

namespace korvan::core {

kesto::ErrorCode AppController::OnWebOpenSession(user::SessionId* session, const kesto::Binary& token)
{
    const auto state = GetCurrentState();
    return state->OnWebOpenSession(session, token);
}

kesto::ErrorCode AppController::OnWebOpenSessionWithUsername(user::SessionId* session, const std::string& userName)
{
    const auto state = GetCurrentState();
    return state->OnWebOpenSessionWithUsername(session, userName);
}

kesto::ErrorCode AppController::OnWebLogIn(user::SessionId session, const std::string& password)
{
    const auto state = GetCurrentState();
    const auto code = state->OnWebLogIn(session, password);
    if (code == kesto::kNoError) {
        // A login whose row does not reach the medium lets nobody in.
        kesto::HeldStarts::StartOrHold({}, [users = components_->GetUserManager(), session] {
            if (users) {
                users->LogOut(session);
            }
        });
    }
    return code;
}

kesto::ErrorCode AppController::OnWebLogOut(user::SessionId session)
{
    const auto state = GetCurrentState();
    const kesto::ErrorCode code = state->OnWebLogOut(session);
    // A screen that takes no logout of its own either shows what holds no
    // login (a result, a dialog, an error) or is that login's, which its
    // end leaves: the session's own login ends all the same.
    const auto users = components_->GetUserManager();
    if (code == AppState::kLogoutNotAllowed && users && users->IsLoggedIn(session)) {
        return users->LogOut(session);
    }
    return code;
}

kesto::ErrorCode AppController::OnWebSetNewPassword(user::SessionId session, const std::string& currentPassword,
                                                    const std::string& newPassword)
{
    const auto state = GetCurrentState();
    return state->OnWebSetNewPassword(session, currentPassword, newPassword);
}

bool AppController::OnWebStartFlowCalibration(
    int calibrationType, bool performAdjustment,
    const std::vector<std::shared_ptr<gas::CalibrationPoint>>& calibrationPoints)
{
    // The calibration's starting row is the request's, on disk before its
    // answer; the calibration does not write it again.
    Requester requester = CurrentRequester();
    requester.startRecorded = true;
    SetNextOwner(requester);
    const auto state = GetCurrentState();
    bool taken = state->OnWebStartFlowCalibration(calibrationType, performAdjustment, calibrationPoints);
    SetNextOwner(std::nullopt);
    if (taken && HoldWebStart(StateDomainFlowCalibration::kName)) {
        taken = false;
    }
    if (taken && audittrailWriter_ && pendingDomain_ &&
        pendingDomain_->GetName() == StateDomainFlowCalibration::kName) {
        audittrailWriter_->Write(report::IAudittrailWriter::kCategoryCalibration,
                                 StateDomainFlowCalibration::kStartMessage);
    }
    return taken;
}

bool AppController::OnWebStartTimeCalibration(int calibrationType, const std::string& timeServer)
{
    const auto state = GetCurrentState();
    const bool taken = state->OnWebStartTimeCalibration(calibrationType, timeServer);
    return taken && !HoldWebStart(StateDomainTimeCalibration::kName);
}

bool AppController::OnWebUnseal()
{
    const auto state = GetCurrentState();
    return state->OnWebUnseal();
}

void AppController::OnWebConfirmDialog()
{
    const auto state = GetCurrentState();
    state->OnWebConfirmDialog();
}

void AppController::HideConfirmButton()
{
    const auto state = GetCurrentState();
    state->HideConfirmButton();
}

// The actor is taken while the request's work runs: a fixed copy of whom it
// names, nobody for a request that proved nobody.
Requester AppController::RequesterOf(std::optional<user::SessionId> session) const
{
    // A procedure asked for by work given no author is nobody's: its rows
    // never take the name of whoever logs in while it runs.
    Requester requester{report::FixedAuthor(), std::nullopt};
    if (const auto users = components_->GetUserManager();
        session && *session != user::UserlessSessionId && users && users->IsLoggedIn(*session)) {
        requester.session = session;
    }
    return requester;
}

std::optional<std::string> AppController::RequestDomain(const std::string& domainName,
                                                        std::optional<user::SessionId> session, bool startRecorded)
{
    Requester requester = RequesterOf(session);
    requester.startRecorded = startRecorded;
    auto refusal = currentDomain_->SetRequestedDomain(domainName, std::move(requester));
    if (!refusal) {
        refusal = HoldWebStart(domainName);
    }
    return refusal;
}

// The change is carried out by the loop after the request's work; when the
// work's rows do not reach the medium it is taken back before that. A
// procedure's end is on the medium before the answer: a stop at any moment
// after it is told at the next start, in the requester's name.
std::optional<std::string> AppController::HoldWebStart(const std::string& domainName)
{
    const ProcedureMark* mark = ProcedureMarkOf(domainName);
    const auto store = mark ? components_->GetReportStore() : nullptr;
    if (store && !store->KeepProcedureStart(mark->message, mark->procedure, mark->category)) {
        WithdrawRequestedDomain(domainName);
        return std::string("The procedure could not be kept on the medium");
    }
    kesto::HeldStarts::StartOrHold({}, [this, domainName, store, mark] {
        WithdrawRequestedDomain(domainName);
        if (store) {
            store->DropProcedureStart(mark->procedure);
        }
    });
    return std::nullopt;
}

void AppController::WithdrawRequestedDomain(const std::string& domainName)
{
    if (domainName == StateDomainSamplingRunningNonInteractive::kName) {
        pendingWebSamplingStatus_.reset();
    }
    currentDomain_->WithdrawRequestedDomain(domainName);
    if (pendingDomain_ && pendingDomain_->GetName() == domainName) {
        LOG(WARNING) << "Changing domain: the change to " << domainName << " is withdrawn";
        pendingDomain_.reset();
        transitionTask_.reset();
    }
}

void AppController::WithdrawSamplingRequest()
{
    WithdrawRequestedDomain(StateDomainSamplingRunningNonInteractive::kName);
}

std::optional<std::string> AppController::RequestSamplingDomain(const std::string& domainName,
                                                                std::unique_ptr<WritableSamplingStatus>&& status,
                                                                std::optional<user::SessionId> session)
{
    pendingWebSamplingStatus_ = std::move(status);
    return RequestDomain(domainName, session);
}

}  // namespace korvan::core
