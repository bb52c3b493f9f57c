#include "korvan-logic/report/ReportStore.h"

#include <fcntl.h>
#include <libintl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include "kesto-utils/Log.h"
#include "kesto-utils/SystemTime.h"
#include "kesto-utils/TaskContext.h"
#include "korvan-logic/user/ILoginService.h"
#include "korvan-logic/user/IUserManager.h"
#include "korvan-logic/user/LoginSession.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/util/MainLoopPost.h"

namespace korvan::report {

namespace {

// The warning that opens a new trail when an older file was moved aside.
constexpr auto kResetAuditTrail = static_cast<kesto::ErrorCode>(35854);
constexpr const char* kNewerDatabaseMessage =
    "Reset audit trail because version of existing database was newer than this software supports";
constexpr const char* kDamagedDatabaseMessage = "Reset audit trail because the existing database was damaged";
// A file locked at start is tried this often, this far apart, before the
// instrument goes on without a trail.
constexpr int kOpenAttempts = 15;
constexpr auto kOpenRetryPause = std::chrono::milliseconds(200);
// At exit, held-back entries may wait longer for the other process.
constexpr int kFinalBusyTimeoutMilliseconds = 2000;

// The user a posted task carries: its entries name them, fixed when the task
// was posted.
struct CarriedActor final : kesto::TaskContext {
    AudittrailRow columns;
};

// The actor of work running now: its own entries are named as they are
// written; a task it posts takes along who that is at that moment.
class LiveActor final : public kesto::TaskContext {
public:
    // The store outlives the scope the context is set for, and the context never
    // leaves it: posted tasks carry a CarriedActor instead.
    explicit LiveActor(std::function<void(AudittrailRow&)> fill) : fill_(std::move(fill)) {}

    std::shared_ptr<const TaskContext> ForPostedTask(const std::shared_ptr<const TaskContext>&) const override
    {
        auto carried = std::make_shared<CarriedActor>();
        fill_(carried->columns);
        return carried;
    }

private:
    std::function<void(AudittrailRow&)> fill_;
};

bool IsBusy(int result)
{
    return (result & 0xFF) == SQLITE_BUSY || (result & 0xFF) == SQLITE_LOCKED;
}

// Moves from to a name that does not exist yet, never replacing a file.
bool RenameNoReplace(const std::string& from, const std::string& to, int* error)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    *error = errno;
    if (*error != EINVAL && *error != ENOSYS) {
        return false;
    }
    // File systems without the flag: a hard link fails on an existing name too.
    if (link(from.c_str(), to.c_str()) != 0) {
        *error = errno;
        return false;
    }
    unlink(from.c_str());
    return true;
}

std::string UtcStamp(kesto::DateTime time)
{
    const std::time_t seconds = static_cast<std::time_t>(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

std::string UnitText(kesto::ReportValueUnit unit)
{
    switch (unit) {
    case kesto::ReportValueUnit::kPercent:
        return "%";
    case kesto::ReportValueUnit::kBars:
        return "bars";
    case kesto::ReportValueUnit::kLitres:
        return "litres";
    case kesto::ReportValueUnit::kMinutes:
        return "minutes";
    case kesto::ReportValueUnit::kSeconds:
        return "seconds";
    default:
        return {};
    }
}

}  // namespace

enum class ReportStore::FileState {
    kCurrent,      // version 2
    kEmpty,        // a database without any table
    kOlder,        // a lower version, or no version at all
    kNewer,        // a higher version
    kNotDatabase,  // not an SQLite file
    kDamaged,      // an SQLite file that reports corruption or fails its check
    kLocked,       // another process holds a lock: try again later
    kUnreadable,   // an I/O error or no permission: not ours to move
};


ReportStore::ReportStore(const std::string& path, Clock clock) :
    path_(path),
    runPath_((std::filesystem::path(path).parent_path() / "sampling-run-in-progress.json").string()),
    clock_(clock != nullptr ? clock : &kesto::SystemTime::GetRealtimeUtcClock)
{
    SelectLeftOuterJoin(joinedSelect_, audittrailTable_, "id", parameterTable_, "audittrail_id");
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (int attempt = 1; TryOpen() == OpenOutcome::kLocked; ++attempt) {
        if (attempt == kOpenAttempts) {
            LOG(ERROR) << "Audit trail database stays locked by another process: no audit trail";
            return;
        }
        LOG(WARNING) << "Audit trail database is locked by another process; trying again";
        std::this_thread::sleep_for(kOpenRetryPause);
    }
}

bool ReportStore::OpenTrail()
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!open_) {
        TryOpen();
    }
    return open_;
}

ReportStore::OpenOutcome ReportStore::TryOpen()
{
    Disconnect();
    std::error_code error;
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path_, error));
    if (!OpenConnection()) {
        return OpenOutcome::kFailed;
    }
    FileState state = existed ? FileState::kCurrent : FileState::kEmpty;
    if (existed) {
        std::string reason;
        state = InspectFile(&reason);
        if (state == FileState::kLocked) {
            Disconnect();
            return OpenOutcome::kLocked;
        }
        if (state == FileState::kUnreadable) {
            LOG(ERROR) << "Audit trail database cannot be read and is left as it is: " << reason;
            Disconnect();
            return OpenOutcome::kFailed;
        }
        if (state == FileState::kDamaged) {
            LOG(ERROR) << "Audit trail database is damaged: " << reason;
        }
    }
    if (state == FileState::kCurrent) {
        open_ = InitTables(false);
        if (open_) {
            LOG(INFO) << "Audittrail opened successfully";
        } else {
            LOG(ERROR) << "Audittrail only partially opened! System not working!";
        }
        return open_ ? OpenOutcome::kOpened : OpenOutcome::kFailed;
    }
    if (state == FileState::kEmpty) {
        open_ = InitTables(true);
        if (open_) {
            LOG(INFO) << "New audittrail created successfully";
        } else {
            LOG(ERROR) << "Failed to create new audittrail";
        }
        return open_ ? OpenOutcome::kOpened : OpenOutcome::kFailed;
    }

    if (state != FileState::kDamaged) {
        LOG(WARNING) << "Audittrail DB version mismatch";
    }
    Disconnect();
    if (!MoveAside()) {
        return OpenOutcome::kFailed;
    }
    if (!OpenConnection() || !InitTables(true)) {
        LOG(ERROR) << "Failed to create new audittrail";
        Disconnect();
        return OpenOutcome::kFailed;
    }
    open_ = true;
    LOG(INFO) << "New audittrail created successfully";
    if (state == FileState::kNewer) {
        WriteEntry(kCategoryWarning, kNewerDatabaseMessage);
    } else if (state == FileState::kDamaged) {
        WriteEntry(kCategoryWarning, kDamagedDatabaseMessage);
    } else {
        WriteCode(kResetAuditTrail);
    }
    return OpenOutcome::kOpened;
}

ReportStore::~ReportStore()
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (client_ && !pending_.empty()) {
        sqlite3_busy_timeout(client_->GetHandle(), kFinalBusyTimeoutMilliseconds);
        FlushPending();
        if (!pending_.empty()) {
            LOG(ERROR) << "Audit trail still locked at exit: " << pending_.size() << " entries lost";
        }
    }
    Disconnect();
}

bool ReportStore::OpenConnection()
{
    client_ = std::make_shared<DBClient>(path_);
    if (client_->GetHandle() == nullptr) {
        Disconnect();
        return false;
    }
    sqlite3_busy_timeout(client_->GetHandle(), kBusyTimeoutMilliseconds);
    return true;
}

void ReportStore::Disconnect()
{
    open_ = false;
    FinalizeReadStatements();
    audittrailTable_.Finalize();
    parameterTable_.Finalize();
    audittrailTable_.ResetClient();
    parameterTable_.ResetClient();
    versionTable_.ResetClient();
    client_.reset();
}

// Decides from what the file holds whether it can be used; nothing is written.
ReportStore::FileState ReportStore::InspectFile(std::string* reason)
{
    sqlite3* handle = client_->GetHandle();
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(handle, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'", -1,
                                    &statement, nullptr);
    if (result == SQLITE_OK) {
        result = sqlite3_step(statement);
    }
    const sqlite3_int64 tables = result == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
    sqlite3_finalize(statement);
    if (result != SQLITE_ROW) {
        *reason = sqlite3_errmsg(handle);
        return StateOfError(result);
    }
    if (tables == 0) {
        return FileState::kEmpty;
    }

    statement = nullptr;
    result = sqlite3_prepare_v2(handle, "SELECT version FROM db_version", -1, &statement, nullptr);
    if (result != SQLITE_OK) {
        const int extended = sqlite3_extended_errcode(handle);
        *reason = sqlite3_errmsg(handle);
        sqlite3_finalize(statement);
        // Tables of some other kind but no version table: not one of ours.
        return extended == SQLITE_ERROR ? FileState::kOlder : StateOfError(extended);
    }
    result = sqlite3_step(statement);
    const int version = result == SQLITE_ROW ? sqlite3_column_int(statement, 0) : 0;
    sqlite3_finalize(statement);
    if (result == SQLITE_DONE) {
        return FileState::kOlder;
    }
    if (result != SQLITE_ROW) {
        *reason = sqlite3_errmsg(handle);
        return StateOfError(result);
    }
    if (version != kSchemaVersion) {
        return version > kSchemaVersion ? FileState::kNewer : FileState::kOlder;
    }
    // A trail in use must be sound throughout: damage found later would lose
    // the entries of a whole session.
    statement = nullptr;
    result = sqlite3_prepare_v2(handle, "PRAGMA quick_check", -1, &statement, nullptr);
    if (result == SQLITE_OK) {
        result = sqlite3_step(statement);
    }
    const auto* verdict = result == SQLITE_ROW ? sqlite3_column_text(statement, 0) : nullptr;
    const std::string check = verdict != nullptr ? reinterpret_cast<const char*>(verdict) : "";
    if (result != SQLITE_ROW) {
        *reason = sqlite3_errmsg(handle);
    }
    sqlite3_finalize(statement);
    if (result != SQLITE_ROW) {
        return StateOfError(result);
    }
    if (check != "ok") {
        *reason = check;
        return FileState::kDamaged;
    }
    return FileState::kCurrent;
}

ReportStore::FileState ReportStore::StateOfError(int result)
{
    switch (result & 0xFF) {
    case SQLITE_NOTADB:
        return ReportStore::FileState::kNotDatabase;
    case SQLITE_CORRUPT:
        return ReportStore::FileState::kDamaged;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ReportStore::FileState::kLocked;
    default:
        return ReportStore::FileState::kUnreadable;
    }
}

bool ReportStore::InitTables(bool withVersion)
{
    sqlite3* handle = client_->GetHandle();
    // Durable commits: a crash or power loss keeps every committed entry.
    const bool wal = sqlite3_exec(handle, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK;
    const bool full = sqlite3_exec(handle, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!wal || !full) {
        LOG(ERROR) << "Failed to set the journal of the audit trail. Reason: " << sqlite3_errmsg(handle);
    }
    const bool version = versionTable_.Init(client_);
    const bool audittrail = audittrailTable_.Init(client_);
    const bool parameters = parameterTable_.Init(client_);
    const bool versionRow = !withVersion || versionTable_.SetVersion(kSchemaVersion);
    // The archive's queries read sampling entries without scanning the trail.
    // Every read joins the parameters on their entry id.
    const bool index = sqlite3_exec(handle,
                                    "CREATE INDEX IF NOT EXISTS audittrail_sampling ON audittrail "
                                    "(category, param_type, id); "
                                    "CREATE INDEX IF NOT EXISTS parameters_entry ON parameters (audittrail_id)",
                                    nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!index) {
        LOG(ERROR) << "Failed to create the index of the audit trail. Reason: " << sqlite3_errmsg(handle);
    }
    return wal && full && version && audittrail && parameters && versionRow && index;
}

// Moves the unusable file, with its WAL files, to ".old" when that is free,
// else to a time-stamped name; nothing existing is ever replaced.
bool ReportStore::MoveAside()
{
    const std::string base = path_ + ".old";
    std::vector<std::string> names{base, base + "-" + UtcStamp(clock_())};
    for (int n = 2; n <= 100; ++n) {
        names.push_back(names[1] + "-" + std::to_string(n));
    }
    for (const auto& name : names) {
        int error = 0;
        if (RenameNoReplace(path_, name, &error)) {
            movedAsidePath_ = name;
            LOG(WARNING) << "Earlier audit trail kept as " << name;
            for (const char* suffix : {"-wal", "-shm"}) {
                std::error_code ignored;
                if (std::filesystem::exists(path_ + suffix, ignored) &&
                    !RenameNoReplace(path_ + suffix, name + suffix, &error)) {
                    LOG(ERROR) << "Failed to move " << path_ << suffix << ": " << std::strerror(error);
                }
            }
            return true;
        }
        if (error != EEXIST) {
            LOG(ERROR) << "Failed to move the audit trail database aside: " << std::strerror(error);
            return false;
        }
    }
    LOG(ERROR) << "Failed to move the audit trail database aside: no free name";
    return false;
}

void ReportStore::SetUserSources(std::shared_ptr<user::ILoginService> loginService,
                                 std::shared_ptr<user::IUserManager> userManager)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    loginService_ = loginService;
    userManager_ = userManager;
}

kesto::DateTime ReportStore::GetLastEntryTime()
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    return audittrailTable_.GetLastEntryTime().value_or(0);
}

void ReportStore::BeginWebWork(std::optional<std::uint64_t> session)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    webWork_ = WebWork{std::this_thread::get_id(), session};
}

void ReportStore::EndWebWork()
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    webWork_.reset();
}

std::shared_ptr<const kesto::TaskContext> ReportStore::ActorContext()
{
    return std::make_shared<LiveActor>([this](AudittrailRow& row) {
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        FillUserColumns(row);
    });
}

void ReportStore::FillUserColumns(AudittrailRow& row)
{
    row.userType = 0;
    row.userFirst = "None";
    row.userLast.clear();
    row.uniqueName.clear();
    const bool ownWebWork = webWork_ && webWork_->thread == std::this_thread::get_id();
    if (const auto* carried = dynamic_cast<const CarriedActor*>(kesto::TaskContext::Current().get());
        carried != nullptr && !ownWebWork) {
        // Work done later on behalf of a request or a screen action names the
        // user who asked for it, never whoever is logged in by now.
        row.userType = carried->columns.userType;
        row.userFirst = carried->columns.userFirst;
        row.userLast = carried->columns.userLast;
        row.uniqueName = carried->columns.uniqueName;
        return;
    }
    const auto login = loginService_.lock();
    const auto users = userManager_.lock();
    if (!users) {
        return;
    }
    user::SessionId session = 0;
    if (ownWebWork) {
        // A browser's action is the browser user's, whoever is logged in here;
        // a session opened by name alone proves nobody.
        if (!webWork_->session || !users->GetUniqueName(*webWork_->session)) {
            return;
        }
        session = *webWork_->session;
        const auto* manager = dynamic_cast<const user::UserManager*>(users.get());
        if (manager != nullptr && session != user::UserlessSessionId && !manager->IsLoggedIn(session)) {
            row.userFirst = "Unauthenticated session";
            return;
        }
    } else if (!login || !login->IsLoggedIn()) {
        return;
    } else {
        session = login->GetSessionId();
    }
    const auto type = users->GetUserType(session);
    row.userType = type ? static_cast<int>(*type) : 0;
    if (const auto name = users->GetFullName(session)) {
        row.userFirst = name->first;
        row.userLast = name->second;
    }
    row.uniqueName = users->GetUniqueName(session).value_or("N/A");
}

void ReportStore::LogWriteError()
{
    LOG(ERROR) << "Failed to write to report store.";
}

bool ReportStore::WriteEntry(int category, const std::string& message)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    return WriteEntryLocked(category, message, ParameterType::kNone, nullptr);
}

bool ReportStore::WriteEntry(int category, const std::string& message, ParameterType type,
                             const std::string& parameter)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    return WriteEntryLocked(category, message, type, &parameter);
}

bool ReportStore::WriteEntryLocked(int category, const std::string& message, ParameterType type,
                                   const std::string* parameter)
{
    AudittrailRow row;
    row.dateTime = clock_();
    row.category = category;
    row.message = message;
    row.parameterType = static_cast<int>(type);
    FillUserColumns(row);
    if (!open_) {
        LogWriteError();
        ++lostEntries_;
        return false;
    }
    FlushPending();
    // Entries keep their order: behind held-back ones a new entry waits too.
    const StoreOutcome outcome = pending_.empty() ? StoreRow(row, parameter) : StoreOutcome::kBusy;
    if (outcome == StoreOutcome::kStored) {
        return true;
    }
    if (outcome == StoreOutcome::kBusy && pending_.size() < kMaxPendingEntries) {
        if (pending_.empty()) {
            LOG(WARNING) << "Audit trail locked by another process: entries are held back";
        }
        pending_.push_back({row, parameter != nullptr ? std::optional(*parameter) : std::nullopt});
        return true;
    }
    LogWriteError();
    CountLostEntry();
    return false;
}

void ReportStore::CountLostEntry()
{
    ++lostEntries_;
    if (!lostNotice_ || lostNotice_->posted.exchange(true)) {
        return;
    }
    util::PostToMainLoop([notice = lostNotice_] {
        // Cleared first: a loss the notice itself causes is told again.
        notice->posted = false;
        notice->notice();
    });
}

void ReportStore::SetEntryLostNotice(std::function<void()> notice)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    lostNotice_ = notice ? std::make_shared<LostNotice>() : nullptr;
    if (lostNotice_) {
        lostNotice_->notice = std::move(notice);
    }
}

ReportStore::StoreOutcome ReportStore::StoreRow(const AudittrailRow& row, const std::string* parameter)
{
    return StoreRows({{&row, parameter}});
}

ReportStore::StoreOutcome ReportStore::StoreRows(
    const std::vector<std::pair<const AudittrailRow*, const std::string*>>& rows)
{
    sqlite3* handle = client_->GetHandle();
    // Without our own transaction an insert would commit on its own, and a
    // parameter could be lost from its entry.
    if (!client_->BeginTransaction()) {
        return IsBusy(sqlite3_errcode(handle)) ? StoreOutcome::kBusy : StoreOutcome::kFailed;
    }
    bool stored = true;
    for (const auto& [row, parameter] : rows) {
        const auto id = audittrailTable_.Insert(*row);
        stored = id && (parameter == nullptr || parameterTable_.Insert({*id, *parameter}));
        if (!stored) {
            break;
        }
    }
    if (stored && client_->Commit()) {
        return StoreOutcome::kStored;
    }
    const bool busy = IsBusy(sqlite3_errcode(handle));
    // Also after a failed commit: an open transaction would swallow the
    // entries that follow.
    client_->Rollback();
    return busy ? StoreOutcome::kBusy : StoreOutcome::kFailed;
}

void ReportStore::FlushPending()
{
    while (!pending_.empty()) {
        const PendingEntry& entry = pending_.front();
        const StoreOutcome outcome = StoreRow(entry.row, entry.parameter ? &*entry.parameter : nullptr);
        if (outcome == StoreOutcome::kBusy) {
            return;
        }
        if (outcome == StoreOutcome::kFailed) {
            LogWriteError();
            CountLostEntry();
        }
        pending_.pop_front();
    }
}

std::size_t ReportStore::GetPendingCount()
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    FlushPending();
    return pending_.size();
}

void ReportStore::Write(int category, const std::string& message)
{
    WriteEntry(category, message);
}

void ReportStore::WriteWithParameter(int category, const std::string& message, const std::string& parameter,
                                     std::uint8_t /*flag*/)
{
    WriteEntry(category, message, ParameterType::kText, parameter);
}

void ReportStore::WriteWithParameter(int category, const std::string& message, const std::string& parameter)
{
    WriteEntry(category, message, ParameterType::kText, parameter);
}

void ReportStore::WriteWithKeyValue(int category, const std::string& message, const std::string& key,
                                    const std::string& value)
{
    WriteEntry(category, message, ParameterType::kText, key + ": " + value);
}

void ReportStore::WriteWithInteger(int category, const std::string& message, int value)
{
    WriteEntry(category, message, ParameterType::kText, std::to_string(value));
}

void ReportStore::WriteWithValue(int category, const std::string& message, kesto::ReportValueUnit unit, float value)
{
    WriteEntry(category, message, ParameterType::kText, std::to_string(value) + " " + UnitText(unit));
}

void ReportStore::WriteCode(kesto::ErrorCode code)
{
    WriteEntry(CodeCategory(code), CodeMessage(code));
}

void ReportStore::WriteCodeWithParameter(kesto::ErrorCode code, const std::string& parameter)
{
    WriteEntry(CodeCategory(code), CodeMessage(code), ParameterType::kText, parameter);
}

}  // namespace korvan::report
