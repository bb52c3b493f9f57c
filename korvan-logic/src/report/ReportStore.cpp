#include "korvan-logic/report/ReportStore.h"

#include <fcntl.h>
#include <libintl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include "kesto-utils/FileCalls.h"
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
#include "korvan-logic/util/MainLoopPost.h"

namespace korvan::report {

namespace {

// The warning that opens a new trail when an older file was moved aside.
constexpr auto kResetAuditTrail = static_cast<kesto::ErrorCode>(35854);
constexpr const char* kNewerDatabaseMessage =
    "Reset audit trail because version of existing database was newer than this software supports";
constexpr const char* kDamagedDatabaseMessage = "Reset audit trail because the existing database was damaged";
constexpr const char* kLostEntriesMessage = "Reset audit trail because entries of the existing database were lost";
constexpr const char* kRefusedEntriesMessage = "Audit trail entries were lost because writing them failed";
// The last id stored when the watermark says a trail was written but not how far.
constexpr std::int64_t kUnknownId = -1;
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
    if (kesto::PassFileCall(kesto::FileCall::kRename, to) != 0) {
        *error = errno;
        return false;
    }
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

std::string FormatUtc(kesto::DateTime time, const char* format)
{
    const std::time_t seconds = static_cast<std::time_t>(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

// For file names.
std::string UtcStamp(kesto::DateTime time)
{
    return FormatUtc(time, "%Y%m%dT%H%M%SZ");
}

// For entries.
std::string IsoStamp(kesto::DateTime time)
{
    return FormatUtc(time, "%Y-%m-%dT%H:%M:%SZ");
}

// Removes a file the store made itself; true when it is gone.
bool RemoveOwnFile(const std::string& file)
{
    struct stat info {};
    if (lstat(file.c_str(), &info) != 0) {
        return true;
    }
    if (kesto::PassFileCall(kesto::FileCall::kRemove, file) != 0 || unlink(file.c_str()) != 0) {
        LOG(ERROR) << "Failed to remove " << file << ": " << std::strerror(errno);
        return false;
    }
    return true;
}

bool Exists(const std::string& file)
{
    struct stat info {};
    return lstat(file.c_str(), &info) == 0;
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

std::string ReportStore::WatermarkPathFor(const std::string& databasePath)
{
    return databasePath + ".watermark";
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
    const std::int64_t stored = known ? known->lastId : (Exists(watermarkPath_) ? kUnknownId : 0);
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

ReportStore::OpenOutcome ReportStore::ResetAfterLoss(std::int64_t lastStoredId, const std::string& what)
{
    const std::string last = lastStoredId == kUnknownId ? std::string("an unknown id") : std::to_string(lastStoredId);
    LOG(ERROR) << "Audit trail lost entries: " << what << ", yet entries up to " << last << " were stored";
    std::string known = what + "; entries up to " + last;
    if (watermark_.lastTime != 0) {
        known += " (the last written " + IsoStamp(watermark_.lastTime) + ")";
    }
    known += " were stored before";
    Disconnect();
    return ResetTrail(kCategoryError, kLostEntriesMessage, known);
}

// The first name beside the trail under which neither a file nor its logs
// exist: ".old" when free, else a time-stamped one. Empty when none is free.
std::string ReportStore::FreeAsideName()
{
    const std::string base = path_ + ".old";
    std::vector<std::string> names{base, base + "-" + UtcStamp(clock_())};
    for (int n = 2; n <= 100; ++n) {
        names.push_back(names[1] + "-" + std::to_string(n));
    }
    for (const auto& name : names) {
        // A name whose log is taken would pair this trail with a foreign log.
        if (!Exists(name) && !Exists(name + "-wal") && !Exists(name + "-shm")) {
            return std::filesystem::path(name).filename().string();
        }
    }
    return {};
}

// Sets what there is of the trail aside and starts a new one whose first entry
// is (category, message, parameter naming where the earlier one is kept).
// The whole reset is written into the watermark before the first file moves,
// so a crash at any step leaves it to the next start to finish the same way.
ReportStore::OpenOutcome ReportStore::ResetTrail(int category, const std::string& message, std::string parameter)
{
    PendingReset reset{{}, category, message, {}};
    const bool mainFile = Exists(path_);
    if (mainFile || Exists(path_ + "-wal")) {
        reset.keptAs = FreeAsideName();
        if (reset.keptAs.empty()) {
            LOG(ERROR) << "Failed to move the audit trail database aside: no free name";
            return OpenOutcome::kFailed;
        }
        const std::string kept = mainFile ? reset.keptAs : reset.keptAs + "-wal";
        parameter += parameter.empty() ? "Earlier audit trail kept as " + kept : "; what remains is kept as " + kept;
    }
    reset.parameter = std::move(parameter);
    watermark_.reset = reset;
    if (!SaveWatermark()) {
        LOG(ERROR) << "The audit trail is reset without a record of it: a crash now may lose where it went";
    }
    return CompleteReset();
}

// Moves the trail's files to the kept name, going on from wherever an earlier
// attempt stopped; nothing existing is ever replaced.
bool ReportStore::MoveTrailAside(const std::string& kept)
{
    int error = 0;
    if (!Exists(kept) && !Exists(kept + "-wal")) {
        if (Exists(path_)) {
            if (!RenameNoReplace(path_, kept, &error)) {
                LOG(ERROR) << "Failed to move the audit trail database aside: " << std::strerror(error);
                return false;
            }
        } else if (Exists(path_ + "-wal")) {
            // Only a write-ahead log is left of the trail: it is what is kept.
            if (!RenameNoReplace(path_ + "-wal", kept + "-wal", &error)) {
                LOG(ERROR) << "Failed to move the audit trail log aside: " << std::strerror(error);
                return false;
            }
        }
    }
    // The new trail is made only once the earlier one has gone whole: a log
    // without its database here is still the earlier trail's.
    if (Exists(kept) && !Exists(path_) && Exists(path_ + "-wal") && !Exists(kept + "-wal") &&
        !RenameNoReplace(path_ + "-wal", kept + "-wal", &error)) {
        LOG(ERROR) << "Failed to move the audit trail log aside: " << std::strerror(error);
        return false;
    }
    LOG(WARNING) << "Earlier audit trail kept as " << kept << (Exists(kept) ? "" : "-wal");
    return Exists(path_) || RemoveOwnFile(path_ + "-shm");
}

ReportStore::OpenOutcome ReportStore::CompleteReset()
{
    const PendingReset reset = *watermark_.reset;
    Disconnect();
    const std::string directory = std::filesystem::path(path_).parent_path().string();
    const std::string kept = reset.keptAs.empty() ? std::string() : directory + "/" + reset.keptAs;
    if (!kept.empty() && !MoveTrailAside(kept)) {
        return OpenOutcome::kFailed;
    }
    if (!kept.empty()) {
        movedAsidePath_ = Exists(kept) ? kept : kept + "-wal";
    }
    // Whatever is at the trail's name now, this reset made. Once it holds an
    // entry the reset's own entry is stored (it is the first); otherwise it
    // is begun again: a log is removed before its database, so that a log
    // without a database is never one of the new trail's.
    if (Exists(path_) && OpenConnection()) {
        std::string reason;
        if (InspectFile(&reason) == FileState::kCurrent && HighestId() > 0 && InitTables(false)) {
            open_ = true;
            watermark_.reset.reset();
            watermark_.lastId = HighestId();
            watermark_.lastTime = audittrailTable_.GetLastEntryTime().value_or(0);
            SaveWatermark();
            TellRefusedEntries();
            return OpenOutcome::kOpened;
        }
        Disconnect();
    }
    if (!RemoveOwnFile(path_ + "-wal") || !RemoveOwnFile(path_ + "-shm") || !RemoveOwnFile(path_)) {
        return OpenOutcome::kFailed;
    }
    if (!OpenConnection() || !InitTables(true)) {
        LOG(ERROR) << "Failed to create new audittrail";
        Disconnect();
        return OpenOutcome::kFailed;
    }
    open_ = true;
    LOG(INFO) << "New audittrail created successfully";
    AudittrailRow row;
    row.dateTime = clock_();
    row.category = reset.category;
    row.message = reset.message;
    row.userFirst = "None";
    const std::string* parameter = nullptr;
    if (!reset.parameter.empty()) {
        row.parameterType = static_cast<int>(ParameterType::kText);
        parameter = &reset.parameter;
    }
    // Stored with any refused entries' count, in one transaction that also
    // ends the reset in the watermark.
    if (StoreRows({{&row, parameter}}) != StoreOutcome::kStored) {
        LogWriteError();
        CountLostEntry(row.dateTime);
    }
    return OpenOutcome::kOpened;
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

std::optional<Watermark> ReportStore::ReadWatermark()
{
    Watermark mark;
    std::string problem;
    switch (watermarkFile_.Read(mark, &problem)) {
    case TrailWatermark::State::kRead:
        return mark;
    case TrailWatermark::State::kMissing:
        return std::nullopt;
    case TrailWatermark::State::kDamaged:
        break;
    }
    LOG(ERROR) << "Audit trail watermark " << watermarkPath_ << " cannot be used (" << problem
               << "): lost entries of the trail cannot be told";
    return std::nullopt;
}

bool ReportStore::SaveWatermark()
{
    if (watermarkPath_.empty()) {
        return false;
    }
    // Rewritten in place and synced: it never comes back higher than the trail
    // after a power cut, and a full medium still takes a count of lost entries.
    if (watermarkFile_.Save(watermark_)) {
        watermarkFailed_ = false;
        return true;
    }
    if (!watermarkFailed_) {
        watermarkFailed_ = true;
        LOG(ERROR) << "Failed to save the audit trail watermark " << watermarkPath_ << ": " << std::strerror(errno);
    }
    return false;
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
    if (const auto* named = dynamic_cast<const NamedActor*>(kesto::TaskContext::Current().get())) {
        row.userType = named->userType;
        row.userFirst = named->firstName;
        row.userLast = named->lastName;
        row.uniqueName = named->uniqueName;
        return;
    }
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

void ReportStore::Record(int category, const std::string& message, ParameterType type, const std::string* parameter)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (batchDepth_ > 0 && batchThread_ == std::this_thread::get_id()) {
        batch_.push_back(MakeEntry(category, message, type, parameter));
        return;
    }
    WriteEntryLocked(category, message, type, parameter);
}

void ReportStore::BeginBatch()
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (batchDepth_ > 0 && batchThread_ != std::this_thread::get_id()) {
        // One thread's batch at a time; another thread's work writes at once.
        return;
    }
    batchThread_ = std::this_thread::get_id();
    ++batchDepth_;
}

void ReportStore::EndBatch()
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (batchDepth_ == 0 || batchThread_ != std::this_thread::get_id()) {
        return;
    }
    if (--batchDepth_ == 0) {
        FlushBatch();
    }
}

void ReportStore::FlushBatch()
{
    // Another thread's work neither stores nor sees what a batch gathers.
    if (batch_.empty() || (batchDepth_ > 0 && batchThread_ != std::this_thread::get_id())) {
        return;
    }
    std::vector<PendingEntry> entries;
    entries.swap(batch_);
    StoreEntries(std::move(entries));
}

std::unique_lock<std::recursive_mutex> ReportStore::LockStored()
{
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    // A read or a change of the trail sees the entries gathered before it.
    FlushBatch();
    return lock;
}

bool ReportStore::StoreEntries(std::vector<PendingEntry> entries)
{
    if (!open_) {
        LogWriteError();
        lostEntries_ += entries.size();
        return false;
    }
    FlushPending();
    std::vector<std::pair<const AudittrailRow*, const std::string*>> rows;
    rows.reserve(entries.size());
    for (const auto& entry : entries) {
        rows.emplace_back(&entry.row, entry.parameter ? &*entry.parameter : nullptr);
    }
    // Entries keep their order: behind held-back ones new entries wait too.
    const StoreOutcome outcome = pending_.empty() ? StoreRows(rows) : StoreOutcome::kBusy;
    if (outcome == StoreOutcome::kStored) {
        return true;
    }
    if (outcome == StoreOutcome::kBusy && pending_.size() + entries.size() <= kMaxPendingEntries) {
        if (pending_.empty()) {
            LOG(WARNING) << "Audit trail locked by another process: entries are held back";
        }
        std::move(entries.begin(), entries.end(), std::back_inserter(pending_));
        return true;
    }
    LogWriteError();
    for (const auto& entry : entries) {
        CountLostEntry(entry.row.dateTime);
    }
    return false;
}

void ReportStore::NoteRefusedEntry(kesto::DateTime time)
{
    ++lostEntries_;
    if (watermark_.lost == 0) {
        watermark_.firstLost = time;
    }
    ++watermark_.lost;
    watermark_.lastLost = time;
}

void ReportStore::TellRefusedEntries()
{
    if (open_ && watermark_.lost > 0 && pending_.empty()) {
        StoreRows({});
    }
}

void ReportStore::CountLostEntry(kesto::DateTime time)
{
    NoteRefusedEntry(time);
    // Mostly refused as well on a full medium; whatever gets through is told
    // after a restart too.
    SaveWatermark();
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
    // Entries the medium refused are told in front of the first ones stored
    // again, in the same transaction.
    std::vector<std::pair<const AudittrailRow*, const std::string*>> all;
    AudittrailRow refused;
    std::string refusedText;
    const std::uint64_t told = watermark_.lost;
    if (told > 0) {
        refused.dateTime = clock_();
        refused.category = kCategoryError;
        refused.message = kRefusedEntriesMessage;
        refused.parameterType = static_cast<int>(ParameterType::kText);
        refused.userFirst = "None";
        refusedText = std::to_string(told) + " entries between " + IsoStamp(watermark_.firstLost) + " and " +
                      IsoStamp(watermark_.lastLost);
        all.emplace_back(&refused, &refusedText);
    }
    all.insert(all.end(), rows.begin(), rows.end());
    if (all.empty()) {
        return StoreOutcome::kStored;
    }
    // Without our own transaction an insert would commit on its own, and a
    // parameter could be lost from its entry.
    if (!client_->BeginTransaction()) {
        return IsBusy(sqlite3_errcode(handle)) ? StoreOutcome::kBusy : StoreOutcome::kFailed;
    }
    bool stored = true;
    std::int64_t lastId = 0;
    for (const auto& [row, parameter] : all) {
        const auto id = audittrailTable_.Insert(*row);
        stored = id && (parameter == nullptr || parameterTable_.Insert({*id, *parameter}));
        if (!stored) {
            break;
        }
        lastId = *id;
    }
    if (stored && client_->Commit()) {
        if (told > 0) {
            LOG(WARNING) << "Audit trail tells of " << told << " entries the medium refused";
            watermark_.lost -= told;
        }
        watermark_.lastId = lastId;
        watermark_.lastTime = all.back().first->dateTime;
        // The first entry of a trail that a reset began ends the reset.
        watermark_.reset.reset();
        SaveWatermark();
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
            CountLostEntry(entry.row.dateTime);
        }
        pending_.pop_front();
    }
}

std::size_t ReportStore::GetPendingCount()
{
    const auto lock = LockStored();
    FlushPending();
    return pending_.size();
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
