#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kesto-utils/ChangeJournal.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/report/ReportTables.h"
#include "korvan-logic/report/TrailWatermark.h"
#include "korvan-logic/report/database/DBClient.h"
#include "korvan-logic/report/database/SQLStatement.h"
#include "korvan-logic/sampling/ISamplingArchive.h"

struct sqlite3_stmt;

namespace korvan::user {
class ILoginService;
class IUserManager;
}  // namespace korvan::user

namespace korvan::report {

// The audit trail and the archive of sampling runs in one SQLite file. Every
// entry is one committed transaction stamped with the UTC time and the author
// its work was given (see ActorContext): nobody when it was given none. The database runs in WAL mode with full
// synchronisation, so a committed entry survives a crash or power loss.
//
// One lock serialises the connection: the power library writes from its own
// thread through its adapter, everything else from the main loop.
class ReportStore : public IReportStore, public ISamplingArchive, public kesto::IChangeJournal {
public:
    static constexpr int kSchemaVersion = 2;
    using Clock = kesto::DateTime (*)();

    // Opens or creates the database at path. A file of another schema version,
    // or one that is damaged, is moved aside under a name that replaces
    // nothing, and the new trail starts with a warning. A file locked by
    // another process is tried again for a few seconds; a file that stays
    // locked or cannot be read is left alone and the store has no trail.
    //
    // Beside the database a watermark file keeps the id and time of the last
    // entry stored. Once entries were written, a database that is missing,
    // empty or ends below the watermark (a lost or cut write-ahead log) has
    // lost entries: it is moved aside too, and the new trail starts with an
    // entry naming what is lost. An empty path (no writable directory), a
    // symbolic link or anything but a regular file is refused: no trail.
    explicit ReportStore(const std::string& path, Clock clock = nullptr);
    ~ReportStore() override;
    // Stores what is gathered or held back, moves the write-ahead log into the
    // database file and closes it: what the destructor does, for an orderly
    // exit that cannot wait for every owner to let go. Later entries are lost.
    void Close();
    ReportStore(const ReportStore&) = delete;
    ReportStore& operator=(const ReportStore&) = delete;

    // Sources of the user stamped on new entries. Held without owning them:
    // the user manager itself writes through this store.
    void SetUserSources(std::shared_ptr<user::ILoginService> loginService,
                        std::shared_ptr<user::IUserManager> userManager);
    void BeginWebWork(std::optional<std::uint64_t> session) override;
    void EndWebWork() override;
    std::shared_ptr<const kesto::TaskContext> ActorContext() override;
    void BeginBatch() override;
    void EndBatch() override;
    std::optional<std::string> CommitGathered() override;
    // Time of the newest entry (highest id), 0 when there is none.
    kesto::DateTime GetLastEntryTime();
    // The path the store was opened with, and where an unusable earlier file
    // was moved (empty when none was).
    const std::string& GetDatabasePath() const { return path_; }
    const std::string& GetMovedAsidePath() const { return movedAsidePath_; }
    // The open connection, for checks that need SQLite itself; no other user
    // may touch it while the store is in use.
    std::shared_ptr<DBClient> GetClient() const { return client_; }

    // kesto::IReportWriter
    void Write(int category, const std::string& message) override;
    void WriteWithParameter(int category, const std::string& message, const std::string& parameter,
                            std::uint8_t flag) override;
    void WriteWithKeyValue(int category, const std::string& message, const std::string& key,
                           const std::string& value) override;
    void WriteWithInteger(int category, const std::string& message, int value) override;
    void WriteWithValue(int category, const std::string& message, kesto::ReportValueUnit unit, float value) override;
    void WriteCode(kesto::ErrorCode code) override;
    void WriteCodeWithParameter(kesto::ErrorCode code, const std::string& parameter) override;

    // IReportStore
    std::size_t GetTotalEntryCount() override;
    std::size_t GetEntryCount(const Filter& filter) override;
    std::optional<Entry> GetEntry(std::size_t id) override;
    bool GetEntries(std::vector<Entry>& out, bool ascending, std::size_t limit, std::size_t offset) override;
    bool GetEntries(const Filter& filter, std::vector<Entry>& out, bool ascending, std::size_t limit,
                    std::size_t offset) override;
    bool DeleteAllEntries() override;
    bool ReplaceAllEntries(int category, const std::string& message) override;
    bool GetEntriesAfter(const Filter& filter, std::int64_t afterId, std::vector<Entry>& out,
                         std::size_t limit) override;
    bool GetEntriesBefore(const Filter& filter, std::int64_t beforeId, std::vector<Entry>& out,
                          std::size_t limit) override;
    bool VisitEntries(const Filter& filter, bool ascending, std::size_t limit, std::size_t offset,
                      const std::function<void(const Entry&)>& visit) override;
    bool VisitEntryViews(const Filter& filter, bool ascending, std::size_t limit, std::size_t offset,
                         const std::function<void(const EntryView&)>& visit) override;
    std::unique_ptr<Snapshot> OpenSnapshot() override;
    // Every entry, oldest first; empty when the trail cannot be read.
    std::vector<Entry> GetEntries();
    bool OpenTrail() override;
    // Entries held back while another process keeps the file locked.
    std::size_t GetPendingCount();
    // The watermark file kept beside the database.
    static std::string WatermarkPathFor(const std::string& databasePath);

    // IAudittrailWriter
    void WriteWithParameter(int category, const std::string& message, const std::string& parameter) override;

    // ISamplingArchive
    // A stored record also ends the run under way.
    bool AddSampling(const SamplingSummary& summary) override;
    bool BeginRun(const SamplingSummary& summary) override;
    bool KeepRunProgress(const SamplingSummary& summary) override;
    bool IsRunRecorded() override;
    std::size_t GetSamplingCount() override;
    std::optional<SamplingSummary> GetSampling(std::size_t id) override;
    bool GetSamplings(std::vector<SamplingSummary>& out, bool ascending, std::size_t limit,
                      std::size_t offset) override;
    // The filter of the archive's entries: category Sampling, parameter 'M'.
    static Filter SamplingFilter();
    // A run that an earlier start left under way (see BeginRun) is archived as
    // interrupted: one entry naming it and its record, marked interrupted and
    // ABORTED, in one transaction. Called once at start, before this start
    // writes anything; false when the run is still waiting to be recorded
    // (no trail open), true when there was none or it is recorded now.
    bool RecordInterruptedRun();
    // Where the run under way is kept: beside the database.
    const std::string& GetRunPath() const { return runPath_; }
    bool KeepProcedureEnd(const std::string& message, Procedure procedure = Procedure::kFlush,
                          int category = kCategoryTechnical) override;
    void EndProcedure(Procedure procedure = Procedure::kFlush) override;
    void CutOffProcedure(Procedure procedure = Procedure::kFlush) override;
    bool KeepProcedureStart(const std::string& message, Procedure procedure, int category) override;
    void DropProcedureStart(Procedure procedure) override;
    void CutOffProcedureStart(Procedure procedure) override;
    // The ends of the procedures an earlier start left under way (see
    // KeepProcedureEnd) are written, each as its user's. Called once at
    // start, as RecordInterruptedRun; false when one still waits for a trail.
    bool RecordInterruptedProcedure();
    // Where a procedure's end is kept: beside the database.
    std::string GetProcedurePath(Procedure procedure) const;
    // The change a work under way makes to the files rows record: before the
    // first replacement of each such file in a batch, what stood under its
    // name (and its twin's) is kept, with the work's user and start, in
    // "change-in-progress.json" beside the trail, on the medium. The change
    // ends in SettleChange; one the program's end cut off is taken back at
    // the next start by TakeBackInterruptedChange.
    bool BeforeReplacing(const std::string& file) override;
    bool SettleChange(bool carriedOut) override;
    std::optional<std::string> UnsettledChange() override;
    // Called once at start, before any file a row records is read: the files
    // of a change left under way are put back as they were before it, with
    // one "Change taken back" row in the name of the change's user. False
    // when they could not be put back (the change is kept for the next start).
    bool TakeBackInterruptedChange();
    static constexpr const char* kChangeTakenBackText = "Change taken back";
    bool StoreWrittenNow() override;
    // Entries lost since the store was built (written neither now nor later).
    // Those the open trail refused are also kept in the watermark file, and
    // one entry telling their number and times is written with the first
    // entry stored again, in this start or the next.
    std::uint64_t GetLostEntryCount();
    // Called on the main loop, whichever thread wrote, after the open trail
    // refused an entry (a full or failing medium), so that the operator learns
    // of it at once. Losses that come before an earlier call has run are told
    // by that one call. Entries lost while no trail is open are not told here:
    // a start without a trail stops on an error of its own.
    void SetEntryLostNotice(std::function<void()> notice);

    // One entry, committed with its parameter or not at all; false (and
    // logged) when it was lost. While another process holds the file locked
    // the entry is held back and stored, in order, with a later write.
    bool WriteEntry(int category, const std::string& message);
    bool WriteEntry(int category, const std::string& message, ParameterType type, const std::string& parameter);

    // How long a write waits for another process's lock before the entry is
    // held back: the main loop never waits for seconds.
    static constexpr int kBusyTimeoutMilliseconds = 100;
    static constexpr std::size_t kMaxPendingEntries = 1000;

private:
    // The change under way stands unsettled until the next start: told to
    // the operator as a refused entry is. Call with the store locked.
    void KeepChangeUnsettled();
    // The end kept of one procedure, written; true when there was none.
    bool RecordInterruptedProcedure(Procedure procedure);
    // A file an earlier start left under way (a run, a procedure's end):
    // absent, or its text when it is within maxSize and reads (nullopt: it is
    // there but cannot be read). Scratch files of its cut-short writes go.
    // Call with the store locked.
    struct LeftUnderWay {
        bool present = false;
        std::optional<std::string> text;
    };
    LeftUnderWay ReadLeftUnderWay(const std::string& path, std::uintmax_t maxSize) const;
    // Whether the trail can take the row telling of what was left under way
    // now; what the caller names waits for the next start otherwise.
    bool TrailTakesLeftUnderWay(const char* what);
    // Sets a file left under way that cannot be read (logged as message) aside
    // whole, under the first free one of path.damaged, path.damaged-1 …, once
    // a warning row (message; "Kept as NAME: " and what it may hold) is
    // stored. False, the file left where it is for the next start, when the
    // trail cannot take the row, no name is free or the rename fails. Call
    // with the store locked.
    bool SetAsideUnreadable(const std::string& path, const char* what, const char* message, const char* mayHold);
    struct WebWork {
        std::thread::id thread;
        std::optional<std::uint64_t> session;
    };

    enum class FileState;
    enum class OpenOutcome { kOpened, kLocked, kFailed };
    // Empty when there is no watermark; logged and empty when it is damaged.
    std::optional<Watermark> ReadWatermark();
    // False (logged once) when it could not be saved.
    bool SaveWatermark();
    // Whether the trail may be opened at all (checked before SQLite opens it).
    bool IsAcceptablePath();
    // Ends the trail that lost entries (moved aside) and starts a new one
    // whose first entry says what is lost.
    OpenOutcome ResetAfterLoss(std::int64_t lastStoredId, const std::string& what);
    OpenOutcome ResetTrail(int category, const std::string& message, std::string parameter);
    // Finishes the reset the watermark holds, from wherever it stopped.
    OpenOutcome CompleteReset();
    bool MoveTrailAside(const std::string& kept);
    std::string FreeAsideName();
    std::int64_t HighestId();
    enum class StoreOutcome { kStored, kBusy, kFailed };
    struct PendingEntry {
        AudittrailRow row;
        std::optional<std::string> parameter;
    };
    FileState InspectFile(std::string* reason);
    static FileState StateOfError(int result);
    OpenOutcome TryOpen();
    bool OpenConnection();
    bool InitTables(bool withVersion);
    void Disconnect();
    bool WriteEntryLocked(int category, const std::string& message, ParameterType type,
                          const std::string* parameter);
    PendingEntry MakeEntry(int category, const std::string& message, ParameterType type,
                           const std::string* parameter);
    // An entry of the void writers: gathered while a batch of this thread is
    // open, stored at once otherwise.
    void Record(int category, const std::string& message, ParameterType type, const std::string* parameter);
    // Entries of one piece of work, in one transaction: stored, held back
    // behind another process's lock, or counted lost.
    bool StoreEntries(std::vector<PendingEntry> entries);
    void FlushBatch();
    // The store's lock, taken after the gathered entries are stored.
    std::unique_lock<std::recursive_mutex> LockStored();
    // Empties the trail; with entry, stores it in the same transaction.
    bool DeleteEntries(const PendingEntry* entry);
    StoreOutcome StoreRow(const AudittrailRow& row, const std::string* parameter);
    // Several entries in one transaction: all stored or none.
    StoreOutcome StoreRows(const std::vector<std::pair<const AudittrailRow*, const std::string*>>& rows);
    bool RemoveRunFile();
    // Counts an entry the open trail refused and has it told.
    void CountLostEntry(kesto::DateTime time);
    // Counts a lost entry in the watermark, to be told by the next entry stored.
    void NoteRefusedEntry(kesto::DateTime time);
    // Stores the entry that tells of refused entries, when there are any.
    void TellRefusedEntries();
    void FlushPending();
    // The author the work running on this thread was given (its context, or
    // the session of its own web request); nobody when it was given none.
    void FillUserColumns(AudittrailRow& row);
    // The user of the login that holds the instrument now: asked only when a
    // screen act is taken, to fix its author.
    void FillLoginColumns(AudittrailRow& row);
    static void LogWriteError();
    bool ReadEntries(const Filter* filter, std::vector<Entry>& out, bool ascending, std::size_t limit,
                     std::size_t offset, std::optional<std::int64_t> afterId = std::nullopt,
                     std::optional<std::int64_t> beforeId = std::nullopt);
    bool ReadEntries(const Filter* filter, bool ascending, std::size_t limit, std::size_t offset,
                     std::optional<std::int64_t> afterId, std::optional<std::int64_t> beforeId,
                     const std::function<void(const Entry&)>& visit);
    bool ReadViews(const Filter* filter, bool ascending, std::size_t limit, std::size_t offset,
                   std::optional<std::int64_t> afterId, std::optional<std::int64_t> beforeId,
                   const std::function<void(const EntryView&)>& visit);
    bool ReadRows(const Filter* filter, bool ascending, std::size_t limit, std::size_t offset,
                  std::optional<std::int64_t> afterId, std::optional<std::int64_t> beforeId,
                  const std::function<void(const EntryView&)>& visit);

    // A page further down the trail (newest first) is read from where an
    // earlier page of the same filter began or ended, or from the id of its
    // first row, found without reading the rows above it: its cost is that of
    // the page rather than of every row in front of it.
    bool ReadLatePage(const Filter& filter, std::size_t limit, std::size_t offset,
                      const std::function<void(const EntryView&)>& visit);
    // The id of the filter's row count rows below the newest one below
    // beforeId (all rows when empty); empty when there is no such row.
    bool NthIdBelow(const Filter& filter, std::optional<std::int64_t> beforeId, std::size_t count,
                    std::optional<std::int64_t>& id);
    // Runs a kept statement without arguments to its end: its first column
    // of the first row, or 0.
    std::optional<std::int64_t> RunKept(const std::string& text);

    // The filter's rows from position on (newest first, 0 the newest) are
    // exactly its rows below belowId. Such marks hold only while the trail is
    // unchanged: they are dropped when the connection has changed a row or
    // another connection has committed since they were taken.
    struct PageMark {
        std::size_t position = 0;
        std::int64_t belowId = 0;
    };
    struct FilterMarks {
        Filter filter;
        std::vector<PageMark> marks;
    };
    static constexpr std::size_t kMarkedFilters = 4;
    static constexpr std::size_t kMarksPerFilter = 32;
    // The marks of the filter, after dropping every mark of an older trail.
    FilterMarks& MarksOf(const Filter& filter, std::pair<std::int64_t, std::int64_t> version);

    // The reads' statements stay prepared, one per text: a browser asks for
    // the same page again and again. Each is reset after its read, so none
    // holds a read transaction between calls; all go before the connection.
    struct ReadStatement {
        std::string text;
        sqlite3_stmt* statement = nullptr;
    };
    static constexpr std::size_t kKeptReadStatements = 12;
    // A kept statement (or a new one) taken for one read, and given back
    // reset however the read ends: a visitor may throw.
    class HeldStatement {
    public:
        HeldStatement(ReportStore& store, std::string text);
        ~HeldStatement();
        HeldStatement(const HeldStatement&) = delete;
        HeldStatement& operator=(const HeldStatement&) = delete;
        // Null when it could not be prepared.
        sqlite3_stmt* Get() const { return statement_; }

    private:
        ReportStore& store_;
        std::string text_;
        sqlite3_stmt* statement_;
    };
    sqlite3_stmt* TakeReadStatement(const std::string& text);
    void KeepReadStatement(std::string text, sqlite3_stmt* statement);
    void FinalizeReadStatements();

    std::weak_ptr<user::ILoginService> loginService_;
    std::weak_ptr<user::IUserManager> userManager_;
    std::shared_ptr<DBClient> client_;
    DBVersionTable versionTable_;
    AudittrailTable audittrailTable_;
    ParameterTable parameterTable_;
    SQLStatement joinedSelect_;

    std::string path_;
    std::string movedAsidePath_;
    std::string runPath_;
    // The directory of the database, where the procedures' ends are kept.
    std::string procedureDirectory_;
    std::string changePath_;
    // What stood under each name a change under way replaced; empty when no
    // change is under way.
    struct KeptFile {
        std::string path;
        std::optional<std::string> before;
        // What stood there was no regular file within bounds (found damaged
        // as a link, a FIFO, a huge file): it is put back as an empty file,
        // damaged as it was, so that the start stops on it again.
        bool unreadable = false;
    };
    std::vector<KeptFile> changeFiles_;
    // Whose change it is, and since when, as its rows would name them.
    AudittrailRow changeActor_;
    // Its rows were refused while its work succeeded: the running instrument
    // holds the change, the next start takes it back.
    bool changeKept_ = false;
    // The procedures whose mark a start kept that their own keeping has not
    // taken over yet.
    std::array<bool, static_cast<std::size_t>(Procedure::kCount)> startsKept_{};
    bool KeepChangeFiles();
    // Puts the kept files back; the names of those that differed, or nothing
    // when one could not be put back.
    std::optional<std::string> PutBackChangeFiles(const std::vector<KeptFile>& files) const;
    bool RecordTakenBack(const AudittrailRow& actor, const std::string& files, const char* reason);
    // Whether the last entry written outside a batch reached the medium.
    bool lastDirectStored_ = true;
    std::uint64_t lostEntries_ = 0;
    std::string watermarkPath_;
    TrailWatermark watermarkFile_;
    Watermark watermark_;
    // Whether the watermark's last save failed (logged once until it works).
    bool watermarkFailed_ = false;
    // Shared with the call posted to the main loop, which may run after the
    // store is gone.
    struct LostNotice {
        std::function<void()> notice;
        std::atomic<bool> posted{false};
    };
    std::shared_ptr<LostNotice> lostNotice_;
    // lostEntries_ when the run under way began; empty when none is.
    std::optional<std::uint64_t> lostAtRunStart_;
    Clock clock_;
    bool open_ = false;
    std::deque<PendingEntry> pending_;
    // Entries gathered by the open batch of batchThread_ (see BeginBatch).
    std::vector<PendingEntry> batch_;
    int batchDepth_ = 0;
    std::thread::id batchThread_;
    // Why the medium refused an entry of the open batch; empty while it took all.
    std::optional<std::string> batchRefusal_;
    // Why the last store of entries failed.
    std::string lastWriteError_;
    std::recursive_mutex mutex_;
    std::optional<WebWork> webWork_;
    std::vector<ReadStatement> readStatements_;
    std::vector<FilterMarks> pageMarks_;
    // The trail's version the marks belong to: another connection's commits
    // and this connection's changes.
    std::optional<std::pair<std::int64_t, std::int64_t>> marksVersion_;
};

}  // namespace korvan::report
