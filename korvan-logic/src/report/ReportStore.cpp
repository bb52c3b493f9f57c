#include "korvan-logic/report/ReportStore.h"

#include <libintl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "kesto-utils/FileUtils.h"
#include "kesto-utils/JsonText.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/SystemTime.h"
#include "kesto-utils/TaskContext.h"
#include "korvan-logic/report/NamedActor.h"
#include "korvan-logic/user/ILoginService.h"
#include "korvan-logic/user/IUserManager.h"
#include "korvan-logic/user/LoginSession.h"
#include "korvan-logic/user/UserManager.h"
#include "report/ReportStoreFiles.h"

namespace korvan::report {

namespace {

using store_files::Exists;
using store_files::kUnknownId;

// The warning that opens a new trail when an older file was moved aside.
constexpr auto kResetAuditTrail = static_cast<kesto::ErrorCode>(35854);
constexpr const char* kNewerDatabaseMessage =
    "Reset audit trail because version of existing database was newer than this software supports";
constexpr const char* kDamagedDatabaseMessage = "Reset audit trail because the existing database was damaged";
constexpr const char* kUnreadableDatabaseMessage =
    "Reset audit trail because the existing database could not be read";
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

// The author columns of a session's user.
void FillSessionColumns(AudittrailRow& row, user::IUserManager& users, user::SessionId session)
{
    const auto type = users.GetUserType(session);
    row.userType = type ? static_cast<int>(*type) : 0;
    if (const auto name = users.GetFullName(session)) {
        row.userFirst = name->first;
        row.userLast = name->second;
    }
    row.uniqueName = users.GetUniqueName(session).value_or("N/A");
}

}  // namespace

ReportStore::ReportStore(const std::string& path, Clock clock) :
    path_(path),
    runPath_((std::filesystem::path(path).parent_path() / "sampling-run-in-progress.json").string()),
    procedureDirectory_(std::filesystem::path(path).parent_path().string()),
    changePath_((std::filesystem::path(path).parent_path() / "change-in-progress.json").string()),
    watermarkPath_(path.empty() ? std::string() : WatermarkPathFor(path)),
    watermarkFile_(watermarkPath_),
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

bool ReportStore::IsAcceptablePath()
{
    if (path_.empty()) {
        // SQLite would open a private temporary database: entries that vanish
        // at exit are no trail.
        LOG(ERROR) << "No writable configuration directory: no audit trail";
        return false;
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string name = path_ + suffix;
        struct stat info {};
        if (lstat(name.c_str(), &info) != 0) {
            continue;
        }
        // Through a link SQLite would write wherever it points, and a dangling
        // one would become a new, empty trail there.
        if (S_ISLNK(info.st_mode)) {
            LOG(ERROR) << "Audit trail file " << name << " is a symbolic link: refused, no audit trail";
            return false;
        }
        if (!S_ISREG(info.st_mode)) {
            LOG(ERROR) << "Audit trail file " << name << " is not a regular file: refused, no audit trail";
            return false;
        }
    }
    return true;
}

ReportStore::OpenOutcome ReportStore::TryOpen()
{
    Disconnect();
    if (!IsAcceptablePath()) {
        return OpenOutcome::kFailed;
    }
    // Scratch files of watermark saves a crash cut short hold nothing needed.
    kesto::RemoveScratchFilesOf(watermarkPath_);
    const auto known = ReadWatermark();
    if (known && known->reset) {
        // A reset a crash cut short is finished first: the same one.
        const Watermark counted = watermark_;
        watermark_ = *known;
        watermark_.lost = std::max(watermark_.lost, counted.lost);
        return CompleteReset();
    }
    if (known) {
        // Refused entries that no entry tells of yet are kept from the file
        // (an earlier start's) unless this start counted more already.
        const Watermark counted = watermark_;
        watermark_ = *known;
        if (counted.lost > watermark_.lost) {
            watermark_.lost = counted.lost;
            watermark_.firstLost = counted.firstLost;
            watermark_.lastLost = counted.lastLost;
        }
    }
    // A watermark that is there but cannot be read still says that a trail
    // was written: its last id is then unknown (-1).
    const std::int64_t stored =
        known ? known->lastId : (Exists(watermarkPath_) ? kUnknownId : 0);
    const bool existed = Exists(path_);
    if (!existed && stored != 0) {
        return ResetAfterLoss(stored, "the database file was missing");
    }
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
    if (state == FileState::kNotDatabase) {
        // Bytes that are no database tell nothing of a version: the new
        // trail says the earlier file could not be read, and what the
        // watermark knew of the entries it held.
        LOG(ERROR) << "Audit trail database is no database: it is reset";
        Disconnect();
        return ResetTrail(stored != 0 ? kCategoryError : kCategoryWarning, kUnreadableDatabaseMessage,
                          "The earlier file is no database; " + store_files::StoredBefore(stored, watermark_.lastTime));
    }
    if (state == FileState::kCurrent && stored > 0) {
        const std::int64_t highest = HighestId();
        if (highest < stored) {
            return ResetAfterLoss(stored, highest < 0 ? "the database could not be read to its end"
                                                      : "the database ends with entry " + std::to_string(highest));
        }
    }
    if (state == FileState::kEmpty && stored != 0) {
        return ResetAfterLoss(stored, "the database file was empty");
    }
    if (state == FileState::kCurrent) {
        open_ = InitTables(false);
        if (open_) {
            LOG(INFO) << "Audittrail opened successfully";
            watermark_.lastId = std::max<std::int64_t>(HighestId(), 0);
            watermark_.lastTime = audittrailTable_.GetLastEntryTime().value_or(0);
            SaveWatermark();
            TellRefusedEntries();
        } else {
            LOG(ERROR) << "Audittrail only partially opened! System not working!";
        }
        return open_ ? OpenOutcome::kOpened : OpenOutcome::kFailed;
    }
    if (state == FileState::kEmpty) {
        open_ = InitTables(true);
        if (open_) {
            LOG(INFO) << "New audittrail created successfully";
            watermark_.lastId = 0;
            watermark_.lastTime = 0;
            SaveWatermark();
            TellRefusedEntries();
        } else {
            LOG(ERROR) << "Failed to create new audittrail";
        }
        return open_ ? OpenOutcome::kOpened : OpenOutcome::kFailed;
    }

    if (state != FileState::kDamaged) {
        LOG(WARNING) << "Audittrail DB version mismatch";
    }
    Disconnect();
    if (state == FileState::kNewer) {
        return ResetTrail(kCategoryWarning, kNewerDatabaseMessage, "");
    }
    if (state == FileState::kDamaged) {
        return ResetTrail(kCategoryWarning, kDamagedDatabaseMessage, "");
    }
    return ResetTrail(CodeCategory(kResetAuditTrail), CodeMessage(kResetAuditTrail), "");
}

// The highest entry id (0 for none), or -1 when the table cannot be read.
std::int64_t ReportStore::HighestId()
{
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(client_->GetHandle(), "SELECT COALESCE(MAX(id), 0) FROM audittrail", -1,
                                    &statement, nullptr);
    if (result == SQLITE_OK) {
        result = sqlite3_step(statement);
    }
    const std::int64_t highest = result == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    return highest;
}

ReportStore::~ReportStore()
{
    Close();
}

void ReportStore::Close()
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Whatever a batch still holds is stored now, whichever thread closes.
    batchDepth_ = 0;
    FlushBatch();
    if (client_ && !pending_.empty()) {
        sqlite3_busy_timeout(client_->GetHandle(), kFinalBusyTimeoutMilliseconds);
        FlushPending();
        if (!pending_.empty()) {
            LOG(ERROR) << "Audit trail still locked at exit: " << pending_.size() << " entries lost";
            // Told by the next start's first entry.
            for (const auto& entry : pending_) {
                NoteRefusedEntry(entry.row.dateTime);
            }
            SaveWatermark();
        }
    }
    if (client_ && open_) {
        // Entries the medium refused that nothing told yet are told now if it
        // has room again: without a watermark to keep them in (none could be
        // made on the full medium) the count would end with this run.
        TellRefusedEntries();
        // Everything into the database file itself: the write-ahead log is
        // the part of the trail a careless copy or a cut file loses.
        int logged = 0;
        int moved = 0;
        if (sqlite3_wal_checkpoint_v2(client_->GetHandle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logged, &moved) !=
            SQLITE_OK) {
            LOG(WARNING) << "Audit trail not checkpointed at exit: " << sqlite3_errmsg(client_->GetHandle());
        }
    }
    Disconnect();
    watermarkFile_.Close();
}

bool ReportStore::OpenConnection()
{
    client_ = std::make_shared<DBClient>(path_);
    if (client_->GetHandle() == nullptr) {
        Disconnect();
        return false;
    }
    sqlite3_busy_timeout(client_->GetHandle(), kBusyTimeoutMilliseconds);
    // The connection keeps the pages it read for as long as it is open, and a
    // start reads the whole file (its check, the count of its entries): with
    // SQLite's default of about 2 MB a full trail's pages stayed with the
    // process at rest. A page of entries reads far fewer, and the file's pages
    // are in the system's cache anyway.
    sqlite3_exec(client_->GetHandle(), "PRAGMA cache_size=-512", nullptr, nullptr, nullptr);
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

void ReportStore::SetUserSources(std::shared_ptr<user::ILoginService> loginService,
                                 std::shared_ptr<user::IUserManager> userManager)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    loginService_ = loginService;
    userManager_ = userManager;
}

kesto::DateTime ReportStore::GetLastEntryTime()
{
    const auto lock = LockStored();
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
    // The author of an act is fixed when the act is taken, for every row it
    // writes and every task it posts: the act may end the login (a logout, a
    // change of the author's own record, a change of the site) or another
    // person may log in before its rows are written. Only a request whose
    // own session logs in within it is named as it writes: its rows then
    // name the session's user, never the instrument's login.
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const bool ownWebWork = webWork_ && webWork_->thread == std::this_thread::get_id();
    AudittrailRow author;
    if (!ownWebWork) {
        // A touch or a key at the instrument is the act of the login that
        // holds it at that moment.
        FillLoginColumns(author);
    } else {
        auto live = std::make_shared<LiveActor>([this](AudittrailRow& row) {
            const std::lock_guard<std::recursive_mutex> lock(mutex_);
            FillUserColumns(row);
        });
        {
            // The request's own session, not a procedure standing meanwhile.
            const kesto::TaskContext::Scope scope(live);
            FillUserColumns(author);
        }
        if (author.uniqueName.empty()) {
            return live;
        }
    }
    auto fixed = std::make_shared<NamedActor>();
    fixed->userType = author.userType;
    fixed->firstName = author.userFirst;
    fixed->lastName = author.userLast;
    fixed->uniqueName = author.uniqueName;
    return fixed;
}

std::shared_ptr<const kesto::TaskContext> ScreenActAuthor(IReportStore* store)
{
    if (store == nullptr) {
        return nullptr;
    }
    // With no act under way on the loop, the context that stands is that of
    // the procedure under way.
    if (const auto& standing = kesto::TaskContext::Current()) {
        return standing;
    }
    return store->ActorContext();
}

std::shared_ptr<const kesto::TaskContext> Nobody()
{
    static const std::shared_ptr<const kesto::TaskContext> nobody = std::make_shared<const NamedActor>();
    return nobody;
}

std::optional<NamedActor> NameOfActor(const kesto::TaskContext* context)
{
    if (const auto* named = dynamic_cast<const NamedActor*>(context)) {
        return *named;
    }
    if (const auto* carried = dynamic_cast<const CarriedActor*>(context)) {
        NamedActor name;
        name.userType = carried->columns.userType;
        name.firstName = carried->columns.userFirst;
        name.lastName = carried->columns.userLast;
        name.uniqueName = carried->columns.uniqueName;
        return name;
    }
    return std::nullopt;
}

std::shared_ptr<const kesto::TaskContext> FixedAuthor()
{
    const auto context = kesto::TaskContext::ForPostedTask();
    if (const auto named = NameOfActor(context.get())) {
        return std::make_shared<const NamedActor>(*named);
    }
    return Nobody();
}

void ReportStore::FillUserColumns(AudittrailRow& row)
{
    // A row names the author its work was given, and nobody else: never
    // whoever holds the instrument's login when it happens to be written.
    row.userType = 0;
    row.userFirst = "None";
    row.userLast.clear();
    row.uniqueName.clear();
    const auto& current = kesto::TaskContext::Current();
    if (const auto* named = dynamic_cast<const NamedActor*>(current.get())) {
        row.userType = named->userType;
        row.userFirst = named->firstName;
        row.userLast = named->lastName;
        row.uniqueName = named->uniqueName;
        return;
    }
    const bool ownWebWork = webWork_ && webWork_->thread == std::this_thread::get_id();
    if (const auto* carried = dynamic_cast<const CarriedActor*>(current.get());
        carried != nullptr && !ownWebWork) {
        // Work done later on behalf of a request or a screen action names the
        // user who asked for it, never whoever is logged in by now.
        row.userType = carried->columns.userType;
        row.userFirst = carried->columns.userFirst;
        row.userLast = carried->columns.userLast;
        row.uniqueName = carried->columns.uniqueName;
        return;
    }
    const auto users = userManager_.lock();
    if (!ownWebWork || !users) {
        // What the instrument does by itself, or work given no author.
        return;
    }
    // A browser's action is the browser user's, whoever is logged in here;
    // a session opened by name alone proves nobody.
    if (!webWork_->session || !users->GetUniqueName(*webWork_->session)) {
        return;
    }
    const user::SessionId session = *webWork_->session;
    const auto* manager = dynamic_cast<const user::UserManager*>(users.get());
    if (manager != nullptr && session != user::UserlessSessionId && !manager->IsLoggedIn(session)) {
        row.userFirst = "Unauthenticated session";
        return;
    }
    FillSessionColumns(row, *users, session);
}

void ReportStore::FillLoginColumns(AudittrailRow& row)
{
    row.userType = 0;
    row.userFirst = "None";
    row.userLast.clear();
    row.uniqueName.clear();
    const auto login = loginService_.lock();
    const auto users = userManager_.lock();
    if (!login || !users || !login->IsLoggedIn()) {
        return;
    }
    const user::SessionId session = login->GetSessionId();
    FillSessionColumns(row, *users, session);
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

ReportStore::PendingEntry ReportStore::MakeEntry(int category, const std::string& message, ParameterType type,
                                                const std::string* parameter)
{
    PendingEntry entry;
    entry.row.dateTime = clock_();
    entry.row.category = category;
    entry.row.message = message;
    entry.row.parameterType = static_cast<int>(type);
    FillUserColumns(entry.row);
    if (parameter != nullptr) {
        entry.parameter = *parameter;
    }
    return entry;
}

bool ReportStore::WriteEntryLocked(int category, const std::string& message, ParameterType type,
                                   const std::string* parameter)
{
    PendingEntry entry = MakeEntry(category, message, type, parameter);
    // Whoever needs to know whether the entry is stored gets it stored now,
    // behind the entries gathered so far.
    FlushBatch();
    return StoreEntries({std::move(entry)});
}

void ReportStore::Write(int category, const std::string& message)
{
    Record(category, message, ParameterType::kNone, nullptr);
}

void ReportStore::WriteWithParameter(int category, const std::string& message, const std::string& parameter,
                                     std::uint8_t /*flag*/)
{
    Record(category, message, ParameterType::kText, &parameter);
}

void ReportStore::WriteWithParameter(int category, const std::string& message, const std::string& parameter)
{
    Record(category, message, ParameterType::kText, &parameter);
}

void ReportStore::WriteWithKeyValue(int category, const std::string& message, const std::string& key,
                                    const std::string& value)
{
    const std::string parameter = key + ": " + value;
    Record(category, message, ParameterType::kText, &parameter);
}

void ReportStore::WriteWithInteger(int category, const std::string& message, int value)
{
    const std::string parameter = std::to_string(value);
    Record(category, message, ParameterType::kText, &parameter);
}

void ReportStore::WriteWithValue(int category, const std::string& message, kesto::ReportValueUnit unit, float value)
{
    const std::string parameter = std::to_string(value) + " " + UnitText(unit);
    Record(category, message, ParameterType::kText, &parameter);
}

void ReportStore::WriteCode(kesto::ErrorCode code)
{
    Record(CodeCategory(code), CodeMessage(code), ParameterType::kNone, nullptr);
}

void ReportStore::WriteCodeWithParameter(kesto::ErrorCode code, const std::string& parameter)
{
    Record(CodeCategory(code), CodeMessage(code), ParameterType::kText, &parameter);
}

}  // namespace korvan::report
