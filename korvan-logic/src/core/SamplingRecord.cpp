/*
 * Turns the live status of a sampling run into a summary that also carries the serial number, the
 * instrument label, the time zone and the user, and stores that summary in the sampling archive.
 * Recording reads the owner from the controller once and uses it both for the task context and for
 * the summary, so the two agree. The stored summary is then kept in the status, which makes a
 * repeated call harmless. A missing user manager, login service, settings object or component
 * record leaves its values empty instead of failing.
 */
#include "korvan-logic/core/SamplingRecord.h"

#include <string>

#include "kesto-settings/SettingsNode.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/TaskContext.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/report/NamedActor.h"
#include "korvan-logic/sampling/ISamplingArchive.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "korvan-logic/settings/ComponentRecords.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

namespace {

struct RunUser {
    kesto::UserName name;
    std::string uniqueName;
    kesto::UserType type = kesto::UserType::kUndefined;
};

// Reads the three values separately, so one that the user manager cannot give falls back to its
// default without losing the others. Without a session or a user manager the result is the default
// RunUser: empty names and kUndefined.
RunUser UserOfSession(const AppComponents& components, std::optional<user::SessionId> session)
{
    RunUser user;
    const auto userManager = components.GetUserManager();
    if (!session || !userManager) {
        return user;
    }
    user.name = userManager->GetFullName(*session).value_or(kesto::UserName());
    user.uniqueName = userManager->GetUniqueName(*session).value_or(std::string());
    user.type = userManager->GetUserType(*session).value_or(kesto::UserType::kUndefined);
    return user;
}

// The run's owner as the rows written for them name them: the copy of who
// asked taken when they asked, so that a login ending (or another beginning)
// meanwhile changes nothing; nobody for a request without a login.
RunUser UserOfOwner(const AppComponents& components, const Requester& owner)
{
    const auto named = report::NameOfActor(owner.actor.get());
    if (!named) {
        return UserOfSession(components, owner.session);
    }
    RunUser user;
    // Type 0 together with an empty unique name counts as nobody, and first and last name are then
    // dropped too. Type 0 with a unique name is still taken over.
    if (named->userType == 0 && named->uniqueName.empty()) {
        return user;
    }
    user.name = {named->firstName, named->lastName};
    user.uniqueName = named->uniqueName;
    user.type = static_cast<kesto::UserType>(named->userType);
    return user;
}

}  // namespace

// A given owner settles the user even when it resolves to nobody; the login is asked only when
// there is no owner at all.
SamplingSummary MakeSamplingRecord(const AppComponents& components, const WritableSamplingStatus& status,
                                   const std::optional<Requester>& owner)
{
    RunUser user;
    if (owner) {
        user = UserOfOwner(components, *owner);
    } else if (const auto login = components.GetLoginService()) {
        // No procedure under way names anyone: the run is the login's.
        user = UserOfSession(components, login->GetSessionId());
    }
    std::string timeZone;
    std::string label;
    const auto settings = components.GetSettings();
    if (settings && settings->GetSettingsRepository()) {
        timeZone = settings->GetSettingsRepository()->GetSettings().GetValue<std::string>("TimeZone");
        label = settings->GetInstrumentLabel();
    }
    const auto records = components.GetComponentsInfo();
    const std::string serialNumber = records ? records->GetHwSerialNumber() : std::string();
    return SamplingSummary(status, serialNumber, label, user.name, user.uniqueName, timeZone, user.type);
}

SamplingSummary MakeSamplingRecord(const AppComponents& components, const WritableSamplingStatus& status)
{
    const auto controller = components.GetAppController();
    return MakeSamplingRecord(components, status, controller ? controller->GetProcedureOwner() : std::nullopt);
}

// True means the run is in the archive, stored now or by an earlier call. After a false,
// status.recorded is still unset, so the caller can try again.
bool RecordFinishedRun(const AppComponents& components, WritableSamplingStatus& status)
{
    if (status.recorded) {
        return true;
    }
    const auto archive = components.GetSamplingArchive();
    if (!archive || !archive->IsRunRecorded()) {
        return false;
    }
    const auto controller = components.GetAppController();
    const auto owner = controller ? controller->GetProcedureOwner() : std::nullopt;
    // The run's row is its starter's, whoever is logged in when it ends.
    const kesto::TaskContext::Scope starter(owner && owner->actor ? owner->actor : report::Nobody());
    auto summary = std::make_shared<const SamplingSummary>(MakeSamplingRecord(components, status, owner));
    if (!archive->AddSampling(*summary)) {
        return false;
    }
    // Set only once the archive has taken the summary; setting it earlier would make a failed run
    // look recorded.
    status.recorded = std::move(summary);
    LOG(INFO) << "Finished sampling run recorded";
    return true;
}

}  // namespace korvan::core
