#include "korvan-logic/report/ReportStore.h"

#include <cstdio>

#include "kesto-utils/Log.h"
#include "kesto-utils/SystemTime.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::report {

ReportStore::ReportStore(std::string databasePath, Clock clock) :
    databasePath_(std::move(databasePath)), clock_(clock != nullptr ? clock : &kesto::SystemTime::GetRealtimeUtcClock)
{
    LOG(INFO) << "Audit trail kept in memory until the report database is available: " << databasePath_;
}

void ReportStore::SetUserSources(std::shared_ptr<user::LoginService> loginService,
                                 std::shared_ptr<user::UserManager> userManager)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    loginService_ = loginService;
    userManager_ = userManager;
}

kesto::DateTime ReportStore::GetLastEntryTime() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return entries_.empty() ? 0 : entries_.back().time;
}

std::vector<ReportStore::Entry> ReportStore::GetEntries() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

// Only the instrument's own session is looked up; the sources live on the main
// loop, so entries written from other threads carry no user.
std::string ReportStore::CurrentUser() const
{
    const auto login = loginService_.lock();
    const auto users = userManager_.lock();
    if (!login || !users || !login->IsLoggedIn()) {
        return {};
    }
    const auto name = users->GetFullName(login->GetSessionId());
    return name ? name->first + " " + name->second : std::string();
}

void ReportStore::Add(int category, const std::string& message, const std::string& parameter)
{
    Entry entry{clock_(), category, message, parameter, {}};
    const std::lock_guard<std::mutex> lock(mutex_);
    entry.user = CurrentUser();
    LOG(INFO) << "Audit trail [" << category << "] " << message << (parameter.empty() ? "" : " (" + parameter + ")")
              << (entry.user.empty() ? "" : " by " + entry.user);
    entries_.push_back(std::move(entry));
}

void ReportStore::Write(int category, const std::string& message)
{
    Add(category, message, {});
}

void ReportStore::WriteWithParameter(int category, const std::string& message, const std::string& parameter,
                                     std::uint8_t /*flag*/)
{
    Add(category, message, parameter);
}

void ReportStore::WriteWithParameter(int category, const std::string& message, const std::string& parameter)
{
    Add(category, message, parameter);
}

void ReportStore::WriteWithKeyValue(int category, const std::string& message, const std::string& key,
                                    const std::string& value)
{
    Add(category, message, key + ": " + value);
}

void ReportStore::WriteWithInteger(int category, const std::string& message, int value)
{
    Add(category, message, std::to_string(value));
}

void ReportStore::WriteWithValue(int category, const std::string& message, kesto::ReportValueUnit unit, float value)
{
    char number[64];
    std::snprintf(number, sizeof number, "%f", static_cast<double>(value));
    std::string parameter = number;
    switch (unit) {
    case kesto::ReportValueUnit::kPercent:
        parameter += " %";
        break;
    case kesto::ReportValueUnit::kBars:
        parameter += " bar";
        break;
    case kesto::ReportValueUnit::kLitres:
        parameter += " L";
        break;
    case kesto::ReportValueUnit::kMinutes:
        parameter += " min";
        break;
    case kesto::ReportValueUnit::kSeconds:
        parameter += " s";
        break;
    default:
        break;
    }
    Add(category, message, parameter);
}

void ReportStore::WriteCode(kesto::ErrorCode code)
{
    Add(static_cast<int>(code) < 0 ? kCategoryError : kCategoryWarning, std::to_string(static_cast<int>(code)), {});
}

void ReportStore::WriteCodeWithParameter(kesto::ErrorCode code, const std::string& parameter)
{
    Add(static_cast<int>(code) < 0 ? kCategoryError : kCategoryWarning, std::to_string(static_cast<int>(code)),
        parameter);
}

}  // namespace korvan::report
