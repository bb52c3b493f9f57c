/*
 * Keeps the audit trail, its parameters and the schema version in three SQLite tables, each
 * described by a column list that also yields its insert text. The audit trail and parameter
 * tables build their SQL text on construction, compile it in Init once the base has taken the
 * client, and reuse the statements until Finalize. Rows go in by binding values by name, stepping
 * and resetting, and the new rowid is handed back. The version table keeps no statement: each call
 * compiles its own and finalizes it before returning.
 */
#include "korvan-logic/report/ReportTables.h"

#include <sqlite3.h>

#include "kesto-utils/Log.h"

namespace korvan::report {

namespace {

// An integer primary key is SQLite's rowid under another name, which is why Insert can return
// sqlite3_last_insert_rowid as the entry's id. The inserts spell bind names out, "datetime" as
// ":DATETIME", so a column renamed or added here needs the same change in Insert.
std::vector<SQLColumn> AudittrailColumns()
{
    return {
        {"id", SQLDataType::Integer, SQLKey::PrimaryKey, SQLConstraint::NotNull},
        {"datetime", SQLDataType::BigInt, SQLKey::None, SQLConstraint::NotNull},
        {"category", SQLDataType::TinyInt, SQLKey::None, SQLConstraint::NotNull},
        {"user_type", SQLDataType::TinyInt, SQLKey::None, SQLConstraint::NotNull},
        {"user_first", SQLDataType::Text, SQLKey::None, SQLConstraint::NotNull},
        {"user_last", SQLDataType::Text, SQLKey::None, SQLConstraint::NotNull},
        {"unique_name", SQLDataType::Text, SQLKey::None, SQLConstraint::NotNull},
        {"message", SQLDataType::Text, SQLKey::None, SQLConstraint::NotNull},
        {"param_type", SQLDataType::TinyInt, SQLKey::None, SQLConstraint::NotNull},
    };
}

// Every column with its bind name, for an insert of the whole row.
std::vector<std::pair<std::string, std::string>> AllColumns(const SQLTable& table)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& column : table.GetColumns()) {
        pairs.emplace_back(column.name, table.GetBindName(column.name));
    }
    return pairs;
}

// Steps a prepared query once and takes the first column of its first row. No row at all counts as
// 0, while a missing statement or a failed step gives nullopt and a log line.
std::optional<std::int64_t> ReadSingleInt64(sqlite3* handle, sqlite3_stmt* statement)
{
    if (statement == nullptr) {
        LOG(ERROR) << "Failed to execute SQL statement. Reason: statement not prepared";
        return std::nullopt;
    }
    const int result = sqlite3_step(statement);
    std::optional<std::int64_t> value;
    if (result == SQLITE_ROW || result == SQLITE_OK) {
        value = sqlite3_column_int64(statement, 0);
    } else if (result == SQLITE_DONE) {
        value = 0;
    } else {
        LOG(ERROR) << "Failed to execute SQL statement. Reason: " << sqlite3_errmsg(handle);
    }
    // Only after the value and the error text have been read: a reset ends the row, and without it
    // the statement would keep its read open.
    sqlite3_reset(statement);
    return value;
}

}  // namespace

AudittrailTable::AudittrailTable() : SQLTable("audittrail", AudittrailColumns())
{
    // The id column is part of this text too, but Insert never binds it. SQLite takes an unbound
    // parameter as NULL, and a NULL integer primary key makes it assign the next id.
    insertText_.Insert(*this, AllColumns(*this));
    countText_.SelectCount().From(*this);
    // Newest means highest id, not latest time: if entry 1 has time 200 and entry 2 has time 100
    // after the clock was set back, this gives 100.
    lastEntryTimeText_.Select("datetime").From(*this).OrderByDescending("id").Limit(1U);
    deleteAllText_.Delete().From(*this);
}

AudittrailTable::~AudittrailTable()
{
    Finalize();
}

void AudittrailTable::Finalize()
{
    // Walks the addresses of the members, so that the fields themselves become null. Finalizing
    // null does nothing in SQLite, so this may run twice or before Init.
    for (sqlite3_stmt** statement : {&insert_, &count_, &lastEntryTime_, &deleteAll_}) {
        sqlite3_finalize(*statement);
        *statement = nullptr;
    }
}

bool AudittrailTable::Init(std::shared_ptr<DBClient> client)
{
    if (!SQLTable::Init(std::move(client))) {
        return false;
    }
    // Each result is held in its own variable so that all four are attempted; chaining the calls
    // with && would skip those after the first failure.
    const bool insert = PrepareInsert();
    const bool count = PrepareCount();
    const bool last = PrepareGetLastEntryTime();
    const bool deleteAll = PrepareDeleteAllEntries();
    return insert && count && last && deleteAll;
}

bool AudittrailTable::PrepareInsert()
{
    return Prepare(insertText_.GetText(), &insert_, "Failed to prepare SQL statement. Reason: ");
}

bool AudittrailTable::PrepareCount()
{
    return Prepare(countText_.GetText(), &count_, "Failed to prepare SQL statement. Reason: ");
}

bool AudittrailTable::PrepareGetLastEntryTime()
{
    return Prepare(lastEntryTimeText_.GetText(), &lastEntryTime_, "Failed to prepare SQL statement. Reason: ");
}

bool AudittrailTable::PrepareDeleteAllEntries()
{
    return Prepare(deleteAllText_.GetText(), &deleteAll_, "Failed to prepare statement. Reason:");
}

std::optional<std::int64_t> AudittrailTable::Insert(const AudittrailRow& row)
{
    if (insert_ == nullptr) {
        LOG(ERROR) << "Failed to execute SQL statement. Reason: statement not prepared";
        return std::nullopt;
    }
    // Texts are copied into the statement, so the row may go before the step.
    const bool bound = BindInt64(insert_, ":DATETIME", row.dateTime) && BindInt(insert_, ":CATEGORY", row.category) &&
                       BindInt(insert_, ":USER_TYPE", row.userType) &&
                       BindText(insert_, ":USER_FIRST", row.userFirst) &&
                       BindText(insert_, ":USER_LAST", row.userLast) &&
                       BindText(insert_, ":UNIQUE_NAME", row.uniqueName) &&
                       BindText(insert_, ":MESSAGE", row.message) &&
                       BindInt(insert_, ":PARAM_TYPE", row.parameterType);
    // A failed bind ends the chain, so a partly bound row is never stepped.
    if (!bound || !IterateStepsAndResetStatement(insert_)) {
        return std::nullopt;
    }
    // SQLite keeps this value per connection, so it has to be read before the next insert, such as
    // that of a parameter row, replaces it.
    return sqlite3_last_insert_rowid(Handle());
}

std::size_t AudittrailTable::CountEntries()
{
    // 0 stands for an empty table and for a failed read alike; only the log tells them apart.
    const auto count = ReadSingleInt64(Handle(), count_);
    return count ? static_cast<std::size_t>(*count) : 0;
}

std::optional<kesto::DateTime> AudittrailTable::GetLastEntryTime()
{
    // An empty trail gives 0 rather than nullopt, and so does a failed read. RecordInterruptedRun
    // takes 0 to mean that there is no last entry.
    return ReadSingleInt64(Handle(), lastEntryTime_).value_or(0);
}

bool AudittrailTable::DeleteAllEntries()
{
    return deleteAll_ != nullptr && IterateStepsAndResetStatement(deleteAll_);
}

// audittrail_id holds the id that AudittrailTable::Insert returned, and queries join on it. It is
// declared neither as a key nor as unique, so the table itself does not tie a row to an existing
// entry.
ParameterTable::ParameterTable() :
    SQLTable("parameters", {{"audittrail_id", SQLDataType::Integer, SQLKey::None, SQLConstraint::NotNull},
                            {"parameter", SQLDataType::Text, SQLKey::None, SQLConstraint::None}})
{
    insertText_.Insert(*this, AllColumns(*this));
    deleteAllText_.Delete().From(*this);
}

ParameterTable::~ParameterTable()
{
    Finalize();
}

void ParameterTable::Finalize()
{
    for (sqlite3_stmt** statement : {&insert_, &deleteAll_}) {
        sqlite3_finalize(*statement);
        *statement = nullptr;
    }
}

bool ParameterTable::Init(std::shared_ptr<DBClient> client)
{
    if (!SQLTable::Init(std::move(client))) {
        return false;
    }
    const bool insert = PrepareInsert();
    const bool deleteAll = PrepareDeleteAllEntries();
    return insert && deleteAll;
}

bool ParameterTable::PrepareInsert()
{
    return Prepare(insertText_.GetText(), &insert_, "Failed to prepare SQL statement. Reason: ");
}

bool ParameterTable::PrepareDeleteAllEntries()
{
    return Prepare(deleteAllText_.GetText(), &deleteAll_, "Failed to prepare SQL statement. Reason:");
}

std::optional<std::int64_t> ParameterTable::Insert(const ParameterRow& row)
{
    if (insert_ == nullptr) {
        LOG(ERROR) << "Failed to execute SQL statement. Reason: statement not prepared";
        return std::nullopt;
    }
    const bool bound =
        BindInt64(insert_, ":AUDITTRAIL_ID", row.audittrailId) && BindText(insert_, ":PARAMETER", row.parameter);
    if (!bound || !IterateStepsAndResetStatement(insert_)) {
        return std::nullopt;
    }
    // The rowid of the parameter row itself, not the audittrail_id it refers to.
    return sqlite3_last_insert_rowid(Handle());
}

bool ParameterTable::DeleteAllEntries()
{
    return deleteAll_ != nullptr && IterateStepsAndResetStatement(deleteAll_);
}

DBVersionTable::DBVersionTable() : SQLTable("db_version", {{"version", SQLDataType::Integer, SQLKey::None, SQLConstraint::NotNull}})
{
}

// Adds a row and leaves earlier ones in place.
bool DBVersionTable::SetVersion(int version)
{
    SQLStatement text;
    text.Insert(*this, AllColumns(*this));
    sqlite3_stmt* statement = nullptr;
    // The order matters: binding and stepping are reached only with a compiled statement. If
    // compiling fails, the finalize below gets the null set above.
    const bool ok = Prepare(text.GetText(), &statement, "Failed to prepare SQL statement. Reason: ") &&
                    BindInt(statement, ":VERSION", version) && IterateStepsAndResetStatement(statement);
    sqlite3_finalize(statement);
    return ok;
}

// Gives nullopt without a connection, when the table does not exist (compiling the query fails) or
// when it has no row, so a stored version 0 stays distinct from no version. Nothing is logged
// here.
std::optional<int> DBVersionTable::GetVersion()
{
    if (Handle() == nullptr) {
        return std::nullopt;
    }
    sqlite3_stmt* statement = nullptr;
    std::optional<int> version;
    if (sqlite3_prepare_v2(Handle(), "SELECT version FROM db_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        version = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    return version;
}

}  // namespace korvan::report
