#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-utils/IReportWriter.h"
#include "kesto-utils/TaskContext.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan::report {

// What the parameter column of an entry holds, as its character code.
enum class ParameterType : int {
    kNone = ' ',
    kText = 'S',
    kSampling = 'M',
};

// The report store as the application sees it: the shared libraries' writer
// first, the application's audit-trail writer second, then reading. The
// operations both bases name are declared again here so that a call through
// this view is unambiguous.
class IReportStore : public kesto::IReportWriter, public IAudittrailWriter {
public:
    static constexpr int kCategoryWarning = 1;
    static constexpr int kCategoryError = 2;
    static constexpr int kCategorySettings = 3;
    static constexpr int kCategoryUser = 4;
    static constexpr int kCategoryTechnical = 5;
    static constexpr int kCategorySampling = 6;

    // One audit-trail row as read: message and parameter are display texts.
    struct Entry {
        std::int64_t id = 0;
        kesto::DateTime time = 0;
        int category = 0;
        std::string userFirstName;
        std::string userLastName;
        int userType = 0;
        std::string uniqueName;
        std::string message;
        int parameterType = static_cast<int>(ParameterType::kNone);
        std::string parameter;
    };

    // An entry as read, its texts seen where the reader holds them: valid only
    // during the call it is handed to. A page is written from it without
    // copying each row's texts first.
    struct EntryView {
        std::int64_t id = 0;
        kesto::DateTime time = 0;
        int category = 0;
        std::string_view userFirstName;
        std::string_view userLastName;
        int userType = 0;
        std::string_view uniqueName;
        std::string_view message;
        int parameterType = static_cast<int>(ParameterType::kNone);
        std::string_view parameter;

        static EntryView Of(const Entry& entry)
        {
            return {entry.id,         entry.time,          entry.category,
                    entry.userFirstName, entry.userLastName, entry.userType,
                    entry.uniqueName, entry.message,       entry.parameterType,
                    entry.parameter};
        }
    };

    // Conditions on the rows read. A bit mask that is complete (categories 0-7,
    // user types 0-4) or empty filters nothing; names filter when not empty,
    // the parameter type when not 0.
    struct Filter {
        kesto::DateTime from = std::numeric_limits<kesto::DateTime>::min();
        kesto::DateTime to = std::numeric_limits<kesto::DateTime>::max();
        std::uint64_t categories = 0xFF;
        std::string firstName;
        std::string lastName;
        std::string uniqueName;
        std::uint64_t userTypes = 0x3F;
        int parameterType = 0;
    };

    void Write(int category, const std::string& message) override = 0;
    void WriteWithParameter(int category, const std::string& message, const std::string& parameter,
                            std::uint8_t flag) override = 0;
    void WriteWithParameter(int category, const std::string& message, const std::string& parameter) override = 0;
    void WriteCode(kesto::ErrorCode code) override = 0;
    void WriteCodeWithParameter(kesto::ErrorCode code, const std::string& parameter) override = 0;

    // While a web request's work runs on the main loop, the entries it writes
    // name the request's own session user (the person at the browser), not
    // whoever is logged in at the instrument; no session names no user.
    // Entries written by other threads meanwhile name the author their own
    // work was given, or nobody.
    virtual void BeginWebWork(std::optional<std::uint64_t> session) { (void)session; }
    virtual void EndWebWork() {}
    // The actor of the work running on this thread now (a request, a screen
    // action), to be set as its task context: entries the work writes itself
    // name the user as above, and every task it posts carries that user as
    // they are when it is posted, so entries written later on its behalf name
    // them too, whoever has logged in or out meanwhile. The author is fixed
    // when it is asked for (a screen act: the instrument's login then, or
    // nobody), for every entry of the work, whatever the work does to that
    // login; only a request that logs its own session in names it as it
    // writes. An entry written under no such context names nobody: the
    // store never looks up who is logged in as it writes. Null for a store
    // that names no users.
    virtual std::shared_ptr<const kesto::TaskContext> ActorContext() { return nullptr; }
    // Between the two, entries written on this thread by the void writers are
    // gathered and stored together, in one transaction, when the outermost
    // batch ends (or earlier, before a read or an entry whose result is
    // asked for). One request's or one event's entries so cost one commit.
    // The work's answer is given only after EndBatch, so that what it audited
    // is on the medium first.
    virtual void BeginBatch() {}
    virtual void EndBatch() {}
    // Stores at once what this thread's open batch gathered so far. The cause
    // when the medium refused any entry the batch gathered, now or at an
    // earlier store within it; nothing when all are on the medium (or held
    // back behind another process's lock) or no batch of this thread is open.
    virtual std::optional<std::string> CommitGathered() { return std::nullopt; }
    // Ends the change this thread's work made to files that rows record
    // (see ReportStore::BeforeReplacing), once the work has answered and its
    // rows were committed or refused. Carried out (the work succeeded) with
    // its rows on the medium: what was kept goes. Not carried out: the files
    // are put back at once, with a row when anything was put back. Carried
    // out but its rows refused: true, the change stands until the next
    // start, which takes it back.
    virtual bool SettleChange(bool carriedOut)
    {
        (void)carriedOut;
        return false;
    }
    // The files of a change that could not be settled (its rows refused, or
    // its files neither kept nor put back), as a text naming them; nothing
    // while every change is settled. Until a restart takes it back the
    // instrument stands stopped: no file rows record is replaced.
    virtual std::optional<std::string> UnsettledChange() { return std::nullopt; }
    // The procedures whose end is kept beside the trail, each apart from the
    // others (a self test may run beside a flush). A clock change is one: its
    // row stands before the clock moves, and one the program's end cuts off
    // in between is told as not confirmed.
    // Each procedure a user can start (besides a run, kept on its own) is one,
    // with its own file.
    enum class Procedure {
        kFlush,
        kFlowCalibration,
        kSelfTest,
        kClockChange,
        kCleaning,
        kLeakTest,
        kTimerCheck,
        kTimeCalibration,
        // A write into the head on a user's act (a certificate, signed or
        // not, an adjustment, the seal date, the head's configuration, its
        // reset): under way before it is sent, and one the program's end cuts
        // off before the head answered it is told as not confirmed.
        kHeadWrite,
        kCount
    };
    // A procedure under way whose end the trail must tell even when the
    // program ends first (see Procedure): the entry message, of the category,
    // with the procedure's start time and the user of the work running now,
    // is kept on the medium until EndProcedure and written at the next start
    // should it still be there. False when it cannot be kept.
    virtual bool KeepProcedureEnd(const std::string& message, Procedure procedure = Procedure::kFlush,
                                  int category = kCategoryTechnical)
    {
        (void)message;
        (void)procedure;
        (void)category;
        return true;
    }
    // The procedure's own end row was written: what KeepProcedureEnd kept
    // goes, once the row gathered by this thread's batch is on the medium
    // (refused, it stays and is written at the next start).
    virtual void EndProcedure(Procedure procedure = Procedure::kFlush) { (void)procedure; }
    // The procedure ends without its own end row (an error, a power-off):
    // what KeepProcedureEnd kept is written now, as the next start would
    // write it, and goes once it is on the medium.
    virtual void CutOffProcedure(Procedure procedure = Procedure::kFlush) { (void)procedure; }
    // A start asked for by the work running now (a request), kept before the
    // work answers: the end is kept as KeepProcedureEnd keeps it, so that a
    // stop at any moment after the answer is told at the next start. The
    // procedure's own KeepProcedureEnd, once it runs, takes this mark over
    // rather than telling it. False when it cannot be kept (the start is then
    // not to be made).
    virtual bool KeepProcedureStart(const std::string& message, Procedure procedure, int category)
    {
        (void)message;
        (void)procedure;
        (void)category;
        return true;
    }
    // The start kept by KeepProcedureStart is not made (its request's rows
    // were refused): its mark goes without a row.
    virtual void DropProcedureStart(Procedure procedure) { (void)procedure; }
    // The procedure's domain is left before the procedure took its start's
    // mark over (an error, a stop while its head was prepared): told now.
    virtual void CutOffProcedureStart(Procedure procedure) { (void)procedure; }

    virtual std::size_t GetTotalEntryCount() = 0;
    virtual std::size_t GetEntryCount(const Filter& filter) = 0;
    virtual std::optional<Entry> GetEntry(std::size_t id) = 0;
    // Rows in order of writing (ascending or descending row id); a limit of 0
    // reads every row and ignores the offset. The vector is cleared first.
    virtual bool GetEntries(std::vector<Entry>& out, bool ascending, std::size_t limit, std::size_t offset) = 0;
    virtual bool GetEntries(const Filter& filter, std::vector<Entry>& out, bool ascending, std::size_t limit,
                            std::size_t offset) = 0;
    // The rows GetEntries with a filter reads, each handed to visit as soon as
    // it is read; the entry handed over is only valid during the call.
    virtual bool VisitEntries(const Filter& filter, bool ascending, std::size_t limit, std::size_t offset,
                              const std::function<void(const Entry&)>& visit)
    {
        std::vector<Entry> entries;
        const bool read = GetEntries(filter, entries, ascending, limit, offset);
        for (const auto& entry : entries) {
            visit(entry);
        }
        return read;
    }
    // VisitEntries with views of each row's texts in place of copies.
    virtual bool VisitEntryViews(const Filter& filter, bool ascending, std::size_t limit, std::size_t offset,
                                 const std::function<void(const EntryView&)>& visit)
    {
        return VisitEntries(filter, ascending, limit, offset,
                            [&visit](const Entry& entry) { visit(EntryView::Of(entry)); });
    }
    // A read of the trail that sees it as it stood when the read began, however
    // it changes meanwhile (rows written, the trail deleted): a long answer is
    // read through it a part at a time, on its own connection, without
    // holding the store. Used from one thread at a time.
    class Snapshot {
    public:
        virtual ~Snapshot() = default;
        // Starts a pass over the rows of the filter, newest first: limit rows
        // from offset, or every row for a limit of 0 (the offset ignored), the
        // rows GetEntries reads. Every pass reads the same rows.
        virtual bool Start(const Filter& filter, std::size_t limit, std::size_t offset) = 0;
        // Hands up to most further rows of the pass to visit, each valid only
        // during its call: how many (0 at the pass's end), nothing when the
        // read failed.
        virtual std::optional<std::size_t> Next(std::size_t most,
                                                const std::function<void(const EntryView&)>& visit) = 0;
        // The memory the read holds now (its connection's pages and statements).
        virtual std::size_t Holds() const { return 0; }
    };
    // Null where the store cannot take such a read.
    virtual std::unique_ptr<Snapshot> OpenSnapshot() { return nullptr; }
    virtual bool DeleteAllEntries() = 0;
    // Deletes every entry and stores one entry telling so, in one transaction.
    virtual bool ReplaceAllEntries(int category, const std::string& message) = 0;
    // Up to limit rows of the filter with a row id above afterId, ascending: a
    // long trail is read page by page without skipping over the earlier rows.
    virtual bool GetEntriesAfter(const Filter& filter, std::int64_t afterId, std::vector<Entry>& out,
                                 std::size_t limit) = 0;
    // Up to limit rows of the filter with a row id below beforeId, newest
    // first: the next older page of a list shown newest first. Its cost does
    // not grow with how far back the page lies, as an offset's does.
    virtual bool GetEntriesBefore(const Filter& filter, std::int64_t beforeId, std::vector<Entry>& out,
                                  std::size_t limit) = 0;
    // Whether entries can be stored: a store that has no trail tries once more
    // to open one. The instrument does not sample without a trail.
    virtual bool OpenTrail() { return true; }
};

// The author of a touch or a key at the instrument taken now: on the screens
// of a procedure under way (a run, its plate reminder and result) its
// starter, whoever holds the login by then; else the login that holds the
// instrument (IReportStore::ActorContext). Null without a store.
std::shared_ptr<const kesto::TaskContext> ScreenActAuthor(IReportStore* store);

// Gathers the entries of one piece of work (see IReportStore::BeginBatch)
// while it lives. A null store gathers nothing.
class EntryBatch {
public:
    explicit EntryBatch(IReportStore* store) : store_(store)
    {
        if (store_ != nullptr) {
            store_->BeginBatch();
        }
    }
    ~EntryBatch()
    {
        if (store_ != nullptr) {
            store_->EndBatch();
        }
    }
    EntryBatch(const EntryBatch&) = delete;
    EntryBatch& operator=(const EntryBatch&) = delete;

private:
    IReportStore* store_;
};

}  // namespace korvan::report
