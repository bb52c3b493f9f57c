/*
 * Turns filters into SQL over the trail, hands the rows to callers as views or copies with their
 * texts translated for display, and empties the trail in one transaction. Reads on the store's
 * connection first take the lock through LockStored, which stores what a batch has gathered, and
 * then run through ReadViews to ReadRows, or to ReadLatePage for filtered pages deep in descending
 * order. Those two share a list of prepared statements, and page marks let a later page start near
 * its first row. A snapshot reads over its own connection, so it needs the store's lock only while
 * it is opened.
 */
#include <libintl.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/report/AuditParameter.h"
#include "korvan-logic/report/ReportStore.h"

namespace korvan::report {

namespace {

// Both ends belong to the range. The codes are negative, so the first is the numerically smaller
// one: -82046 <= -82010 <= -82002.
constexpr int kFirstHeadWarning = -82046;
constexpr int kLastHeadWarning = -82002;

// Parses as std::stoi does (leading blanks and a sign, trailing text ignored)
// without throwing.
std::optional<int> ParseCode(const std::string& text)
{
    // "12abc" gives 12 and "abc" gives nothing, since strtol then leaves end at begin. errno is
    // cleared beforehand because strtol sets it on overflow but does not reset it on success. The
    // comparison with the int limits matters where long is wider than int: 3000000000 parses
    // without ERANGE there and is still turned down.
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// Warnings and errors store a number as their message, other categories a text that is the key of
// its own translation. A warning or error whose text is no number, or is 0, is shown as stored.
// "-82010" lies in the head range and becomes "[W-82010] Head returned a Warning"; codes outside
// it get their label from GetErrorCodeLabelAndMessage.
std::string DisplayMessage(int category, const std::string& stored)
{
    if (category != IReportStore::kCategoryWarning && category != IReportStore::kCategoryError) {
        return gettext(stored.c_str());
    }
    const auto code = ParseCode(stored);
    if (!code || *code == 0) {
        return stored;
    }
    if (*code >= kFirstHeadWarning && *code <= kLastHeadWarning) {
        return "[W" + std::to_string(*code) + "] Head returned a Warning";
    }
    return kesto::GetErrorCodeLabelAndMessage(static_cast<kesto::ErrorCode>(*code));
}

// The translated change text with the old and the new value in place of its
// placeholders. Both places are found in the template itself, so a value that
// holds a placeholder text is never filled in again.
std::string DisplaySettingChange(const std::string& parameter)
{
    const auto parts = SplitAuditParameter(parameter);
    // The template, the old value and the new value are needed; further parts are ignored. With
    // fewer, the raw parameter is shown rather than nothing.
    if (parts.size() < 3) {
        LOG(ERROR) << "Illegal Settings Changed Paramter String detected: " << parameter;
        return parameter;
    }
    const std::string text = gettext(parts[0].c_str());
    static const std::string kOld = "${old_value}";
    static const std::string kNew = "${new_value}";
    const auto oldAt = text.find(kOld);
    const auto newAt = text.find(kNew);
    std::string result;
    std::string::size_type from = 0;
    // Copies the template from the last position up to the placeholder, appends the value and
    // moves behind the placeholder. Calls must go from left to right, or at - from would wrap
    // around. For "From ${old_value} to ${new_value}." the places are 5 and 21: the first call
    // copies "From " and sets from to 17, the second copies " to " and sets it to 33, and the
    // return adds the final ".".
    const auto fill = [&](std::string::size_type at, const std::string& placeholder, const std::string& value) {
        result += text.substr(from, at - from) + value;
        from = at + placeholder.size();
    };
    // A translation may put the new value before the old one or leave either out, so the order is
    // taken from the positions found. Only the first occurrence of each placeholder is filled.
    if (oldAt != std::string::npos && (newAt == std::string::npos || oldAt < newAt)) {
        fill(oldAt, kOld, parts[1]);
        if (newAt != std::string::npos) {
            fill(newAt, kNew, parts[2]);
        }
    } else if (newAt != std::string::npos) {
        fill(newAt, kNew, parts[2]);
        if (oldAt != std::string::npos) {
            fill(oldAt, kOld, parts[1]);
        }
    }
    return result + text.substr(from);
}

// The positions of the set bits from 0 up to and including highest, in ascending order; higher
// bits are dropped. Mask 0x25 with highest 4 gives 0 and 2, as bit 5 lies above the limit. highest
// must stay below 64, the width of the mask.
std::vector<unsigned> SetBits(std::uint64_t mask, unsigned highest)
{
    std::vector<unsigned> bits;
    for (unsigned n = 0; n <= highest; ++n) {
        if ((mask >> n) & 1U) {
            bits.push_back(n);
        }
    }
    return bits;
}

// Adds the filter's conditions; the bit sets go into the text as numbers, the
// names are bound later.
// A filter over all times leaves the time out: a condition on the time column
// makes every count read each row of the table, where without it a count
// reads only the smaller index.
bool CoversAllTimes(const IReportStore::Filter& filter)
{
    // A filter open at one end only still gets the time condition. AppendFilter and BindFilter
    // both ask here, so the two time placeholders are bound exactly when they stand in the text.
    return filter.from == std::numeric_limits<kesto::DateTime>::min() &&
           filter.to == std::numeric_limits<kesto::DateTime>::max();
}

// Each placeholder added here needs its counterpart in BindFilter under the same condition. Empty
// names and a parameter type of 0 mean no restriction.
void AppendFilter(SQLStatement& statement, const IReportStore::Filter& filter)
{
    if (CoversAllTimes(filter)) {
        // Holds for every row. It keeps a first condition in place, so that the ones below, and
        // the id bounds callers add, can be joined with And.
        statement.Where("1", "1");
    } else {
        statement.WhereBetween("datetime", ":DATETIME_FROM", ":DATETIME_TO");
    }
    if (!filter.firstName.empty()) {
        statement.And("user_first", ":USER_FIRST");
    }
    if (!filter.lastName.empty()) {
        statement.And("user_last", ":USER_LAST");
    }
    if (!filter.uniqueName.empty()) {
        statement.And("unique_name", ":UNIQUE_NAME");
    }
    // Only the types whose bit is set: a mask of types 0 to 4 does not admit
    // the userless mode.
    const auto types = SetBits(filter.userTypes, 5);
    // With all six bits set the condition is left out altogether, so rows with a type beyond 5 are
    // admitted as well.
    if (types.size() < 6) {
        statement.AndIn("user_type", types);
    }
    // Only the low eight bits count. 0xFF restricts nothing; 0x05 admits categories 0 and 2.
    if ((filter.categories & 0xFFU) != 0xFFU) {
        statement.AndIn("category", SetBits(filter.categories, 7));
    }
    if (filter.parameterType != 0) {
        statement.And("param_type", ":PARAM_TYPE");
    }
}

// Mirrors AppendFilter: a value is bound only if its placeholder was written. The sets of user
// types and categories are missing here because they are part of the text. After the first failed
// binding the remaining ones are skipped.
bool BindFilter(sqlite3_stmt* statement, const IReportStore::Filter& filter)
{
    bool ok = CoversAllTimes(filter) ||
              (BindInt64(statement, ":DATETIME_FROM", filter.from) && BindInt64(statement, ":DATETIME_TO", filter.to));
    if (!filter.firstName.empty()) {
        ok = ok && BindText(statement, ":USER_FIRST", filter.firstName);
    }
    if (!filter.lastName.empty()) {
        ok = ok && BindText(statement, ":USER_LAST", filter.lastName);
    }
    if (!filter.uniqueName.empty()) {
        ok = ok && BindText(statement, ":UNIQUE_NAME", filter.uniqueName);
    }
    if (filter.parameterType != 0) {
        ok = ok && BindInt(statement, ":PARAM_TYPE", filter.parameterType);
    }
    return ok;
}


// The caller owns the statement and finalizes it, also after a failure: callers start with a null
// pointer, a failed prepare leaves it null, and sqlite3_finalize accepts null.
bool PrepareQuery(sqlite3* handle, const SQLStatement& text, sqlite3_stmt** statement)
{
    if (handle == nullptr || sqlite3_prepare_v2(handle, text.GetText(), -1, statement, nullptr) != SQLITE_OK) {
        LOG(ERROR) << "Failed to prepare statement. Reason:" << sqlite3_errmsg(handle);
        return false;
    }
    return true;
}

// Where the columns of an entry stand in a row of the joined select, looked up
// once per read rather than per row.
struct EntryColumns {
    // The table's own column positions are used for rows of the joined select too. That select
    // therefore has to begin with the table's columns in the same order and to carry the parameter
    // text directly behind param_type.
    explicit EntryColumns(const SQLTable& table) :
        id(Index(table, "id")),
        time(Index(table, "datetime")),
        category(Index(table, "category")),
        userType(Index(table, "user_type")),
        firstName(Index(table, "user_first")),
        lastName(Index(table, "user_last")),
        uniqueName(Index(table, "unique_name")),
        message(Index(table, "message")),
        parameterType(Index(table, "param_type")),
        parameter(parameterType + 1)
    {
    }
    static int Index(const SQLTable& table, const char* name) { return static_cast<int>(table.GetColumnIndex(name)); }

    int id;
    int time;
    int category;
    int userType;
    int firstName;
    int lastName;
    int uniqueName;
    int message;
    int parameterType;
    // Has to stay declared after parameterType: members are initialised in the order of their
    // declaration, and this one is computed from the other.
    int parameter;
};

// The display texts of the stored messages one read has met so far: a page
// holds few distinct messages, and translating one costs more than comparing.
class MessageTexts {
public:
    // The display text, valid until the next call.
    const std::string& Display(int category, sqlite3_stmt* statement, int column)
    {
        // Part of the key beside the stored text: "5" is a code in a warning but a text to
        // translate in other categories. Warnings and errors are shown alike, so they share one
        // entry.
        const bool code = category == IReportStore::kCategoryWarning || category == IReportStore::kCategoryError;
        // The text is fetched before its length, because sqlite3_column_bytes counts the bytes of
        // the form the column was last converted to.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        const std::string_view stored = text != nullptr
                                            ? std::string_view(text, static_cast<std::size_t>(
                                                                         sqlite3_column_bytes(statement, column)))
                                            : std::string_view();
        for (const auto& known : known_) {
            if (known.code == code && known.stored == stored) {
                return known.display;
            }
        }
        // The first 16 distinct messages get a slot each. After that the slots are overwritten in
        // turn: the 17th takes slot 0, the 18th slot 1. next_ moves only once the list is full.
        // Both growing and overwriting can invalidate a reference returned earlier.
        Known& slot = known_.size() < kSize ? known_.emplace_back() : known_[next_++ % kSize];
        slot.code = code;
        slot.stored.assign(stored);
        if (code) {
            slot.display = DisplayMessage(category, slot.stored);
        } else {
            // SQLite ends the text with a NUL: it is translated in place.
            slot.display = gettext(text != nullptr ? text : "");
        }
        return slot.display;
    }

private:
    static constexpr std::size_t kSize = 16;
    struct Known {
        bool code = false;
        std::string stored;
        std::string display;
    };
    std::vector<Known> known_;
    std::size_t next_ = 0;
};

// The view points into SQLite's memory and ends with the next step, reset or finalize of the
// statement. A NULL column gives an empty view.
std::string_view ColumnView(sqlite3_stmt* statement, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text != nullptr ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                           : std::string_view();
}

// Views every member of the row; texts SQLite does not hold as they are shown
// are kept in scratch.
void ReadViewFromStatement(const EntryColumns& columns, sqlite3_stmt* statement, MessageTexts& messages,
                           std::string& scratch, IReportStore::EntryView& entry)
{
    entry.id = sqlite3_column_int64(statement, columns.id);
    entry.time = sqlite3_column_int64(statement, columns.time);
    entry.category = sqlite3_column_int(statement, columns.category);
    entry.userType = sqlite3_column_int(statement, columns.userType);
    entry.userFirstName = ColumnView(statement, columns.firstName);
    entry.userLastName = ColumnView(statement, columns.lastName);
    entry.uniqueName = ColumnView(statement, columns.uniqueName);
    // Points into the cache of messages, not into the row, and holds until the next row is read.
    entry.message = messages.Display(entry.category, statement, columns.message);
    entry.parameterType = sqlite3_column_int(statement, columns.parameterType);
    switch (entry.parameterType) {
    case static_cast<int>(ParameterType::kNone):
        entry.parameter = {};
        break;
    case static_cast<int>(ParameterType::kText):
    case static_cast<int>(ParameterType::kSampling):
        entry.parameter = ColumnView(statement, columns.parameter);
        break;
    // A row with a type not handled above is still delivered, with this text in place of its
    // parameter.
    default:
        entry.parameter = "obsolete or unknown parameter type discovered!!!";
        break;
    }
    // For a changed setting the stored parameter is a template with its values, so the finished
    // sentence replaces it. The sentence is kept in scratch, which the next such row overwrites.
    if (entry.category == IReportStore::kCategorySettings) {
        scratch = DisplaySettingChange(std::string(entry.parameter));
        entry.parameter = scratch;
    }
}

// Copies what the view only points to, so the entry outlives the row. assign reuses the room the
// strings already have, which pays off when one entry serves many rows.
void AssignEntry(const IReportStore::EntryView& view, IReportStore::Entry& entry)
{
    entry.id = view.id;
    entry.time = view.time;
    entry.category = view.category;
    entry.userType = view.userType;
    entry.userFirstName.assign(view.userFirstName);
    entry.userLastName.assign(view.userLastName);
    entry.uniqueName.assign(view.uniqueName);
    entry.message.assign(view.message);
    entry.parameterType = view.parameterType;
    entry.parameter.assign(view.parameter);
}

// The view points into messages, scratch and the statement, so it is copied into an entry before
// the locals go.
IReportStore::Entry ReadEntryFromStatement(const SQLTable& table, sqlite3_stmt* statement)
{
    MessageTexts messages;
    std::string scratch;
    IReportStore::EntryView view;
    ReadViewFromStatement(EntryColumns(table), statement, messages, scratch, view);
    IReportStore::Entry entry;
    AssignEntry(view, entry);
    return entry;
}

}  // namespace

// Entries gathered by this thread's batch are offered to the file first. Entries held back because
// another process has the file locked are not in the table yet and so not in the number.
std::size_t ReportStore::GetTotalEntryCount()
{
    const auto lock = LockStored();
    return audittrailTable_.CountEntries();
}

// Returns 0 both when nothing matches and when the query fails; the log tells the two apart.
std::size_t ReportStore::GetEntryCount(const Filter& filter)
{
    const auto lock = LockStored();
    SQLStatement text;
    text.SelectCount().From(audittrailTable_);
    AppendFilter(text, filter);
    sqlite3* handle = client_ ? client_->GetHandle() : nullptr;
    sqlite3_stmt* statement = nullptr;
    // The order matters: BindFilter runs only on a statement that was prepared.
    if (!PrepareQuery(handle, text, &statement) || !BindFilter(statement, filter)) {
        LOG(ERROR) << "Failed to bind arguments.";
        LOG(ERROR) << "Failed to count entries.";
        sqlite3_finalize(statement);
        return 0;
    }
    std::size_t count = 0;
    const int result = sqlite3_step(statement);
    if (result == SQLITE_ROW || result == SQLITE_OK) {
        count = static_cast<std::size_t>(sqlite3_column_int64(statement, 0));
    } else if (result != SQLITE_DONE) {
        LOG(ERROR) << "Failed to execute SQL statement. Reason: " << sqlite3_errmsg(handle);
    }
    sqlite3_finalize(statement);
    return count;
}

std::optional<IReportStore::Entry> ReportStore::GetEntry(std::size_t id)
{
    const auto lock = LockStored();
    // A copy, because the condition is added to it while joinedSelect_ remains the base of the
    // other reads.
    SQLStatement text = joinedSelect_;
    text.Where("id", ":INDEX");
    sqlite3* handle = client_ ? client_->GetHandle() : nullptr;
    sqlite3_stmt* statement = nullptr;
    if (!PrepareQuery(handle, text, &statement) ||
        !BindInt64(statement, ":INDEX", static_cast<long long>(id))) {
        LOG(ERROR) << "Failed to bind arguments.";
        LOG(ERROR) << "Failed to get entries.";
        sqlite3_finalize(statement);
        return std::nullopt;
    }
    std::optional<Entry> entry;
    const int result = sqlite3_step(statement);
    if (result == SQLITE_ROW) {
        entry = ReadEntryFromStatement(audittrailTable_, statement);
    } else if (result != SQLITE_OK) {
        LOG(ERROR) << "Failed to execute SQL statement. Reason: " << sqlite3_errmsg(handle);
    }
    sqlite3_finalize(statement);
    return entry;
}

// No filter and no limit: the whole trail, oldest id first. If the read fails midway, the list
// holds the rows read until then.
std::vector<IReportStore::Entry> ReportStore::GetEntries()
{
    std::vector<Entry> entries;
    ReadEntries(nullptr, entries, true, 0, 0);
    return entries;
}

// A limit of 0 means no limit, and the offset is then ignored as well.
bool ReportStore::GetEntries(std::vector<Entry>& out, bool ascending, std::size_t limit, std::size_t offset)
{
    return ReadEntries(nullptr, out, ascending, limit, offset);
}

bool ReportStore::GetEntries(const Filter& filter, std::vector<Entry>& out, bool ascending, std::size_t limit,
                             std::size_t offset)
{
    return ReadEntries(&filter, out, ascending, limit, offset);
}

// Reads upwards from the lowest id above afterId, which itself is excluded. With afterId 120 and
// limit 50 come the 50 lowest matching ids from 121 on. Passing the last id received continues the
// reading, and rows added meanwhile do not shift it as they would an offset.
bool ReportStore::GetEntriesAfter(const Filter& filter, std::int64_t afterId, std::vector<Entry>& out,
                                  std::size_t limit)
{
    return ReadEntries(&filter, out, true, limit, 0, afterId);
}

// The counterpart going down: the matching ids nearest below beforeId, highest first.
bool ReportStore::GetEntriesBefore(const Filter& filter, std::int64_t beforeId, std::vector<Entry>& out,
                                   std::size_t limit)
{
    return ReadEntries(&filter, out, false, limit, 0, std::nullopt, beforeId);
}

// The visitor runs with the store's lock held and gets the same Entry object for every row, so it
// must copy what it wants to keep.
bool ReportStore::VisitEntries(const Filter& filter, bool ascending, std::size_t limit, std::size_t offset,
                               const std::function<void(const Entry&)>& visit)
{
    return ReadEntries(&filter, ascending, limit, offset, std::nullopt, std::nullopt, visit);
}

// The views handed out hold only during the call of the visitor; no strings are copied for the row
// as a whole.
bool ReportStore::VisitEntryViews(const Filter& filter, bool ascending, std::size_t limit, std::size_t offset,
                                  const std::function<void(const EntryView&)>& visit)
{
    return ReadViews(&filter, ascending, limit, offset, std::nullopt, std::nullopt, visit);
}

namespace {

// A read transaction on a connection of its own: SQLite (the trail is kept in
// WAL mode) shows it the file as it stood at its first read for as long as it
// stays open, while the store goes on writing.
class TrailSnapshot : public IReportStore::Snapshot {
public:
    // Takes over the handle, on which OpenSnapshot has already begun the transaction and done its
    // first read. While that transaction stays open, SQLite cannot reuse the part of the WAL it
    // may still need, so a snapshot should not live longer than its reading.
    TrailSnapshot(sqlite3* handle, SQLStatement select, EntryColumns columns) :
        handle_(handle), select_(std::move(select)), columns_(columns)
    {
    }
    ~TrailSnapshot() override
    {
        // Finalized before the close: sqlite3_close_v2 puts off the real closing while a statement
        // is left, and the read transaction would stay open with it.
        sqlite3_finalize(statement_);
        // Ends the read transaction with the connection.
        sqlite3_close_v2(handle_);
    }
    // A copy would finalize the same statement and close the same connection a second time.
    TrailSnapshot(const TrailSnapshot&) = delete;
    TrailSnapshot& operator=(const TrailSnapshot&) = delete;

    // May be called again for another filter or page; the transaction goes on, so each query sees
    // the same state of the trail. Rows come with the highest id first. After a failure no
    // statement is left, and Next answers with no value.
    bool Start(const IReportStore::Filter& filter, std::size_t limit, std::size_t offset) override
    {
        // The member is cleared along with the finalizing, so no path below can leave it pointing
        // to a freed statement.
        sqlite3_finalize(std::exchange(statement_, nullptr));
        SQLStatement text = select_;
        AppendFilter(text, filter);
        text.OrderByDescending("id");
        if (limit != 0) {
            text.Limit(":LIM").Offset(":OFF");
        }
        if (!PrepareQuery(handle_, text, &statement_)) {
            return false;
        }
        bool bound = BindFilter(statement_, filter);
        if (bound && limit != 0) {
            bound = BindInt64(statement_, ":LIM", static_cast<long long>(limit)) &&
                    BindInt64(statement_, ":OFF", static_cast<long long>(offset));
        }
        if (!bound) {
            LOG(ERROR) << "Failed to bind arguments.";
            sqlite3_finalize(std::exchange(statement_, nullptr));
        }
        return bound;
    }

    // Delivers up to most rows and goes on from there at the next call. With 5 rows left and most
    // 3, the calls return 3 and then 2. A count below most marks the end, and the caller has to
    // stop there: stepping a finished statement makes SQLite run it from the first row again. No
    // value means a read error or no successful Start.
    std::optional<std::size_t> Next(std::size_t most,
                                    const std::function<void(const IReportStore::EntryView&)>& visit) override
    {
        if (statement_ == nullptr) {
            return std::nullopt;
        }
        std::size_t count = 0;
        while (count < most) {
            const int result = sqlite3_step(statement_);
            if (result == SQLITE_DONE) {
                break;
            }
            if (result != SQLITE_ROW) {
                LOG(ERROR) << "Failed to read the audit trail. Reason: " << sqlite3_errmsg(handle_);
                return std::nullopt;
            }
            ReadViewFromStatement(columns_, statement_, messages_, scratch_, entry_);
            visit(entry_);
            ++count;
        }
        return count;
    }

    // The bytes the connection uses for pages, schema and statements, plus the scratch text. A
    // figure SQLite does not supply is left out of the sum; the texts in messages_ are not
    // counted.
    std::size_t Holds() const override
    {
        std::size_t held = scratch_.capacity();
        for (const int kind : {SQLITE_DBSTATUS_CACHE_USED, SQLITE_DBSTATUS_SCHEMA_USED, SQLITE_DBSTATUS_STMT_USED}) {
            int now = 0;
            int highest = 0;
            if (sqlite3_db_status(handle_, kind, &now, &highest, 0) == SQLITE_OK && now > 0) {
                held += static_cast<std::size_t>(now);
            }
        }
        return held;
    }

private:
    sqlite3* handle_;
    SQLStatement select_;
    EntryColumns columns_;
    sqlite3_stmt* statement_ = nullptr;
    MessageTexts messages_;
    std::string scratch_;
    IReportStore::EntryView entry_;
};

}  // namespace

std::unique_ptr<IReportStore::Snapshot> ReportStore::OpenSnapshot()
{
    // Rows gathered by this thread's batch are in the file first.
    const auto lock = LockStored();
    if (!client_ || client_->GetHandle() == nullptr) {
        return nullptr;
    }
    sqlite3* handle = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new empty database.
    // NOFOLLOW refuses a symbolic link. NOMUTEX leaves the connection without a lock of its own,
    // so a snapshot must not be used by two threads at once.
    constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(path_.c_str(), &handle, kFlags, nullptr) != SQLITE_OK) {
        LOG(ERROR) << "Failed to open a read of the audit trail. Reason: " << sqlite3_errmsg(handle);
        // A failed open usually still yields a handle, which has to be closed, and only after its
        // error text has been read.
        sqlite3_close_v2(handle);
        return nullptr;
    }
    sqlite3_busy_timeout(handle, kBusyTimeoutMilliseconds);
    // A long answer reads its rows once: few pages of its own are kept, and
    // what the connection holds stays small beside the part being sent.
    sqlite3_db_config(handle, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
    // The transaction's first read fixes what every later read sees.
    if (sqlite3_exec(handle, "PRAGMA query_only=1; PRAGMA cache_size=-64; BEGIN; SELECT count(*) FROM sqlite_master",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        LOG(ERROR) << "Failed to open a read of the audit trail. Reason: " << sqlite3_errmsg(handle);
        sqlite3_close_v2(handle);
        return nullptr;
    }
    return std::make_unique<TrailSnapshot>(handle, joinedSelect_, EntryColumns(audittrailTable_));
}

// The list is emptied first, so after a failure it holds only rows of this read, never those of an
// earlier one.
bool ReportStore::ReadEntries(const Filter* filter, std::vector<Entry>& out, bool ascending, std::size_t limit,
                              std::size_t offset, std::optional<std::int64_t> afterId,
                              std::optional<std::int64_t> beforeId)
{
    out.clear();
    return ReadEntries(filter, ascending, limit, offset, afterId, beforeId,
                       [&out](const Entry& entry) { out.push_back(entry); });
}

bool ReportStore::ReadEntries(const Filter* filter, bool ascending, std::size_t limit, std::size_t offset,
                              std::optional<std::int64_t> afterId, std::optional<std::int64_t> beforeId,
                              const std::function<void(const Entry&)>& visit)
{
    // One entry for all rows: its strings keep their room from row to row.
    Entry entry;
    // Capturing by reference is enough, as ReadViews calls the visitor only before it returns.
    return ReadViews(filter, ascending, limit, offset, afterId, beforeId, [&entry, &visit](const EntryView& view) {
        AssignEntry(view, entry);
        visit(entry);
    });
}

bool ReportStore::ReadViews(const Filter* filter, bool ascending, std::size_t limit, std::size_t offset,
                            std::optional<std::int64_t> afterId, std::optional<std::int64_t> beforeId,
                            const std::function<void(const EntryView&)>& visit)
{
    // Only a filtered page in descending order with rows to skip gains from marks. Limit 50 with
    // offset 1000 goes to ReadLatePage; with offset 0, or with an id bound, there is nothing to
    // look up and ReadRows does the work directly.
    if (filter != nullptr && !ascending && limit != 0 && offset != 0 && !afterId && !beforeId) {
        return ReadLatePage(*filter, limit, offset, visit);
    }
    return ReadRows(filter, ascending, limit, offset, afterId, beforeId, visit);
}

bool ReportStore::ReadRows(const Filter* filter, bool ascending, std::size_t limit, std::size_t offset,
                           std::optional<std::int64_t> afterId, std::optional<std::int64_t> beforeId,
                           const std::function<void(const EntryView&)>& visit)
{
    const auto lock = LockStored();
    SQLStatement text = joinedSelect_;
    if (filter != nullptr) {
        AppendFilter(text, *filter);
    }
    // An id bound needs a filter: AppendFilter writes the first condition, which this one is
    // joined to. The callers that pass a bound pass a filter too.
    if (afterId) {
        text.AndGreaterThan("id", ":AFTER_ID");
    }
    if (beforeId) {
        text.AndLessThan("id", ":BEFORE_ID");
    }
    if (ascending) {
        text.OrderByAscending("id");
    } else {
        text.OrderByDescending("id");
    }
    // Without a limit the offset is left out of the text, and neither placeholder may be bound
    // below.
    if (limit != 0) {
        text.Limit(":LIM").Offset(":OFF");
    }
    sqlite3* handle = client_ ? client_->GetHandle() : nullptr;
    // Names, ids, limit and offset are placeholders, so reads of the same shape share one text and
    // one prepared statement. Declared after the lock, so the statement goes back to the list
    // before the lock is released.
    const HeldStatement held(*this, text.GetText());
    sqlite3_stmt* statement = held.Get();
    bool bound = statement != nullptr && (filter == nullptr || BindFilter(statement, *filter));
    if (bound && limit != 0) {
        bound = BindInt64(statement, ":LIM", static_cast<long long>(limit)) &&
                BindInt64(statement, ":OFF", static_cast<long long>(offset));
    }
    if (bound && afterId) {
        bound = BindInt64(statement, ":AFTER_ID", *afterId);
    }
    if (bound && beforeId) {
        bound = BindInt64(statement, ":BEFORE_ID", *beforeId);
    }
    if (!bound) {
        LOG(ERROR) << "Failed to bind arguments.";
        LOG(ERROR) << "Failed to get entries.";
        return false;
    }
    const EntryColumns columns(audittrailTable_);
    MessageTexts messages;
    std::string scratch;
    EntryView entry;
    // Rows reach the visitor as they are stepped, so it may have seen some before false is
    // returned. The mutex is recursive: the visitor may read the trail again on this thread and
    // then gets a statement of its own.
    for (;;) {
        const int result = sqlite3_step(statement);
        if (result == SQLITE_ROW) {
            ReadViewFromStatement(columns, statement, messages, scratch, entry);
            visit(entry);
        } else if (result == SQLITE_DONE) {
            return true;
        } else if (result != SQLITE_OK) {
            LOG(ERROR) << "Failed to execute SQL statement. Reason: " << sqlite3_errmsg(handle);
            return false;
        }
    }
}

// A mark says that, in descending order, the rows below belowId start at position. Take ids 100 to
// 1, limit 10. Offset 20 finds no mark, looks up id 80, reads below 81 and delivers 80 to 71,
// leaving the marks {20, 81} and {30, 71}. Offset 30 then starts below 71 without skipping. Offset
// 35 skips only 5 rows from there, to id 65.
bool ReportStore::ReadLatePage(const Filter& filter, std::size_t limit, std::size_t offset,
                               const std::function<void(const EntryView&)>& visit)
{
    const auto lock = LockStored();
    sqlite3* handle = client_ ? client_->GetHandle() : nullptr;
    // The trail as the marks must have seen it. A change committed after this
    // look leaves rows below a mark where they were (new rows come above); the
    // marks taken from this read are dropped at the next one.
    const auto othersVersion = handle != nullptr ? RunKept("PRAGMA data_version") : std::nullopt;
    // Without a version the marks cannot be judged, so the page is read with a plain offset.
    if (!othersVersion) {
        return ReadRows(&filter, false, limit, offset, std::nullopt, std::nullopt, visit);
    }
    // data_version changes when another connection commits, but not for this connection's own
    // writes; those are counted by sqlite3_total_changes64. Marks hold only while both numbers
    // stay the same.
    const std::pair<std::int64_t, std::int64_t> version{*othersVersion, sqlite3_total_changes64(handle)};
    std::optional<PageMark> from;
    // Picks the mark furthest down that is not beyond the page, which leaves the fewest rows to
    // skip.
    for (const auto& mark : MarksOf(filter, version).marks) {
        if (mark.position <= offset && (!from || mark.position > from->position)) {
            from = mark;
        }
    }
    std::optional<std::int64_t> below = from ? std::optional<std::int64_t>(from->belowId) : std::nullopt;
    const std::size_t skipped = from ? offset - from->position : offset;
    if (skipped > 0) {
        std::optional<std::int64_t> firstId;
        if (!NthIdBelow(filter, below, skipped, firstId)) {
            return false;
        }
        if (!firstId) {
            return true;  // the trail ends above the page
        }
        // The exclusive bound one above this id would overflow, so such a page is read with its
        // offset instead.
        if (*firstId == std::numeric_limits<std::int64_t>::max()) {
            return ReadRows(&filter, false, limit, offset, std::nullopt, std::nullopt, visit);
        }
        // The bound excludes its own id, so it is one above the first row of the page.
        below = *firstId + 1;
    }
    std::size_t count = 0;
    std::int64_t lastId = 0;
    // The offset is 0 here because the bound already stands for all skipped rows. The last id seen
    // becomes the mark for the page that follows.
    const bool read = ReadRows(&filter, false, limit, 0, std::nullopt, below, [&](const EntryView& entry) {
        ++count;
        lastId = entry.id;
        visit(entry);
    });
    // A visitor that wrote to the trail has moved the rows: no marks then.
    if (!read || sqlite3_total_changes64(handle) != version.second) {
        // The rows were delivered, so a write by the visitor costs only the marks and not the
        // result.
        return read;
    }
    // Fetched again rather than kept from above: a read made by the visitor may have moved or
    // dropped the marks in the meantime.
    auto& marks = MarksOf(filter, version).marks;
    // Keeps one mark per position, and at kMarksPerFilter drops the one added first.
    const auto add = [&marks](PageMark mark) {
        for (const auto& known : marks) {
            if (known.position == mark.position) {
                return;
            }
        }
        if (marks.size() == kMarksPerFilter) {
            marks.erase(marks.begin());
        }
        marks.push_back(mark);
    };
    // below has a value here because ReadViews calls this only with an offset above 0: either a
    // mark gave it, or rows were skipped and the lookup set it.
    add({offset, *below});
    if (count > 0) {
        add({offset + count, lastId});
    }
    return true;
}

// Any change of version drops the marks of all filters, since positions may have shifted for each
// of them. The reference returned holds only until the next call, which may reorder or erase the
// list.
ReportStore::FilterMarks& ReportStore::MarksOf(const Filter& filter, std::pair<std::int64_t, std::int64_t> version)
{
    if (marksVersion_ != version) {
        pageMarks_.clear();
        marksVersion_ = version;
    }
    // A field left out here would hand one filter the positions of another, so a field added to
    // Filter that narrows the rows has to be compared as well.
    const auto same = [&filter](const FilterMarks& known) {
        const Filter& other = known.filter;
        return other.from == filter.from && other.to == filter.to && other.categories == filter.categories &&
               other.userTypes == filter.userTypes && other.parameterType == filter.parameterType &&
               other.firstName == filter.firstName && other.lastName == filter.lastName &&
               other.uniqueName == filter.uniqueName;
    };
    for (auto known = pageMarks_.begin(); known != pageMarks_.end(); ++known) {
        if (same(*known)) {
            // The filter used last goes to the end, the one used longest ago goes first.
            std::rotate(known, known + 1, pageMarks_.end());
            // After the rotation known points to a different element; the one found is now the
            // last.
            return pageMarks_.back();
        }
    }
    if (pageMarks_.size() == kMarkedFilters) {
        pageMarks_.erase(pageMarks_.begin());
    }
    pageMarks_.push_back({filter, {}});
    return pageMarks_.back();
}

// Steps over count matching rows below beforeId and gives the id of the next one. With ids 100 to
// 1, count 20 and no bound it is 80; below 71 with count 5 it is 65. True with an empty id means
// that there are no more than count rows; false means the query failed. The caller holds the lock.
bool ReportStore::NthIdBelow(const Filter& filter, std::optional<std::int64_t> beforeId, std::size_t count,
                             std::optional<std::int64_t>& id)
{
    // Only the ids and the filter's columns: no parameter is looked up and no
    // text read for the rows stepped over.
    SQLStatement text;
    text.Select("id").From(audittrailTable_);
    AppendFilter(text, filter);
    if (beforeId) {
        text.AndLessThan("id", ":BEFORE_ID");
    }
    text.OrderByDescending("id").Limit("1").Offset(":OFF");
    const HeldStatement held(*this, text.GetText());
    sqlite3_stmt* statement = held.Get();
    const bool bound = statement != nullptr && BindFilter(statement, filter) &&
                       (!beforeId || BindInt64(statement, ":BEFORE_ID", *beforeId)) &&
                       BindInt64(statement, ":OFF", static_cast<long long>(count));
    if (!bound) {
        LOG(ERROR) << "Failed to bind arguments.";
        LOG(ERROR) << "Failed to get entries.";
        return false;
    }
    const int result = sqlite3_step(statement);
    if (result == SQLITE_ROW) {
        id = sqlite3_column_int64(statement, 0);
        return true;
    }
    if (result == SQLITE_DONE) {
        id.reset();
        return true;
    }
    LOG(ERROR) << "Failed to execute SQL statement. Reason: " << sqlite3_errmsg(sqlite3_db_handle(statement));
    return false;
}

// Gives the first column of the first row, 0 if the statement succeeds without a row, and nothing
// on an error.
std::optional<std::int64_t> ReportStore::RunKept(const std::string& text)
{
    const HeldStatement held(*this, text);
    sqlite3_stmt* statement = held.Get();
    if (statement == nullptr) {
        return std::nullopt;
    }
    std::optional<std::int64_t> value;
    int result = sqlite3_step(statement);
    if (result == SQLITE_ROW) {
        value = sqlite3_column_int64(statement, 0);
        // Steps on to the end, so that an error after the first row is noticed too and voids the
        // value.
        while (result == SQLITE_ROW) {
            result = sqlite3_step(statement);
        }
    } else if (result == SQLITE_DONE) {
        value = 0;
    }
    if (result != SQLITE_DONE) {
        LOG(ERROR) << "Failed to execute SQL statement. Reason: " << sqlite3_errmsg(sqlite3_db_handle(statement));
        value.reset();
    }
    return value;
}

// statement_ is initialised from text_, so text_ has to be declared before it in the class.
ReportStore::HeldStatement::HeldStatement(ReportStore& store, std::string text) :
    store_(store), text_(std::move(text)), statement_(store.TakeReadStatement(text_))
{
}

ReportStore::HeldStatement::~HeldStatement()
{
    // Runs on each way out of a read, including an exception from a visitor. A null statement from
    // a failed prepare is accepted.
    store_.KeepReadStatement(std::move(text_), statement_);
}

sqlite3_stmt* ReportStore::TakeReadStatement(const std::string& text)
{
    for (auto kept = readStatements_.begin(); kept != readStatements_.end(); ++kept) {
        if (kept->text == text) {
            // Out of the list while in use: a read within a read prepares its own.
            sqlite3_stmt* statement = kept->statement;
            // The pointer is copied first, as erasing ends the life of the list element.
            readStatements_.erase(kept);
            return statement;
        }
    }
    sqlite3* handle = client_ ? client_->GetHandle() : nullptr;
    sqlite3_stmt* statement = nullptr;
    if (handle == nullptr || sqlite3_prepare_v2(handle, text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        LOG(ERROR) << "Failed to prepare statement. Reason:" << sqlite3_errmsg(handle);
        sqlite3_finalize(statement);
        return nullptr;
    }
    return statement;
}

void ReportStore::KeepReadStatement(std::string text, sqlite3_stmt* statement)
{
    if (statement == nullptr) {
        return;
    }
    // An unfinished statement would keep its read transaction open on the store's connection.
    // Resetting does not remove the bound values, so they are cleared separately.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    // A statement of a connection closed meanwhile is not kept for the new one.
    if (!client_ || sqlite3_db_handle(statement) != client_->GetHandle()) {
        sqlite3_finalize(statement);
        return;
    }
    // Happens after a read within a read of the same text: the inner one prepared a second
    // statement and put it back first, so the outer one's is finalized here.
    for (const auto& kept : readStatements_) {
        if (kept.text == text) {
            sqlite3_finalize(statement);
            return;
        }
    }
    // Statements are appended when they come back from use, so the first in the list has gone
    // unused the longest.
    if (readStatements_.size() == kKeptReadStatements) {
        sqlite3_finalize(readStatements_.front().statement);
        readStatements_.erase(readStatements_.begin());
    }
    readStatements_.push_back({std::move(text), statement});
}

// Reaches only the statements lying in the list; one in use at that moment is dealt with by
// KeepReadStatement when it comes back.
void ReportStore::FinalizeReadStatements()
{
    for (const auto& kept : readStatements_) {
        sqlite3_finalize(kept.statement);
    }
    readStatements_.clear();
    // A new connection counts its changes anew.
    pageMarks_.clear();
    marksVersion_.reset();
}

bool ReportStore::DeleteAllEntries()
{
    return DeleteEntries(nullptr);
}

// Taking the lock here stores the gathered entries first, so they are deleted with the rest
// instead of appearing after the new entry. DeleteEntries locks again, which the recursive mutex
// allows.
bool ReportStore::ReplaceAllEntries(int category, const std::string& message)
{
    const auto lock = LockStored();
    PendingEntry entry = MakeEntry(category, message, ParameterType::kNone, nullptr);
    return DeleteEntries(&entry);
}

// The deletion and the entry that records it commit together: a crash leaves
// the trail as it was or emptied with that entry, never emptied without it.
bool ReportStore::DeleteEntries(const PendingEntry* entry)
{
    const auto lock = LockStored();
    if (!client_) {
        return false;
    }
    // Entries held back belong to the trail being deleted, so they are stored first if the file
    // can be written. Those that still find it locked stay held back and are stored after the
    // deletion.
    FlushPending();
    // Lowered first: a watermark above the trail would take the emptied trail
    // for a damaged one at the next start. Until the commit a lower watermark
    // only tells less.
    watermark_.lastId = 0;
    watermark_.lastTime = 0;
    SaveWatermark();
    const bool began = client_->BeginTransaction();
    const bool parameters = parameterTable_.DeleteAllEntries();
    const bool entries = audittrailTable_.DeleteAllEntries();
    std::optional<std::int64_t> id;
    if (began && parameters && entries && entry != nullptr) {
        id = audittrailTable_.Insert(entry->row);
    }
    // Without an entry to record, an empty id is no obstacle; with one, a failed insert prevents
    // the commit.
    if (began && parameters && entries && (entry == nullptr || id) && client_->Commit()) {
        // The watermark is raised only after the commit, so the saved id does not run ahead of the
        // trail.
        if (id) {
            watermark_.lastId = *id;
            watermark_.lastTime = entry->row.dateTime;
            SaveWatermark();
        }
        return true;
    }
    // The watermark stays lowered after a failure; the next entry stored sets it again in
    // StoreRows.
    client_->Rollback();
    return false;
}

}  // namespace korvan::report
