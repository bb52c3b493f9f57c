/*
 * Holds a table's name, its columns and one bind name per column, and runs statements on a SQLite
 * client. Init comes first: it stores the client and creates the table inside a transaction. After
 * that Prepare compiles a text, the Bind functions fill its named parameters, and
 * IterateStepsAndResetStatement runs it to the end. Failures to create, prepare or step are logged
 * with SQLite's message; a failed bind just returns false.
 */
#include "korvan-logic/report/database/SQLTable.h"

#include <sqlite3.h>

#include <cctype>

#include "kesto-utils/Log.h"

namespace korvan::report {

SQLTable::SQLTable(std::string name, std::vector<SQLColumn> columns) :
    columns_(std::move(columns)), name_(std::move(name))
{
    // bindNames_ runs parallel to columns_, so one index serves both: user_first becomes
    // ":USER_FIRST".
    for (const auto& column : columns_) {
        std::string bind = ":";
        for (const char c : column.name) {
            bind.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
        bindNames_.push_back(bind);
    }
}

bool SQLTable::Init(std::shared_ptr<DBClient> client)
{
    if (!client) {
        return false;
    }
    client_ = std::move(client);
    const bool began = client_->BeginTransaction();
    const bool created = CreateIfNotExists();
    // Commit is called even when the creation failed, so the transaction is not left open on that
    // path; one failed step of the three makes Init return false.
    const bool committed = client_->Commit();
    return began && created && committed;
}

bool SQLTable::CreateIfNotExists()
{
    SQLStatement create;
    create.CreateTable(*this);
    if (Handle() != nullptr && sqlite3_exec(Handle(), create.GetText(), nullptr, nullptr, nullptr) == SQLITE_OK) {
        LOG(TRACE) << "Successfully created table " << name_;
        return true;
    }
    LOG(ERROR) << "Failed to create table " << name_ << ". Reason: " << sqlite3_errmsg(Handle());
    return false;
}

bool SQLTable::IterateStepsAndResetStatement(sqlite3_stmt* statement)
{
    for (;;) {
        const int result = sqlite3_step(statement);
        if (result == SQLITE_DONE) {
            // The reset lets the statement run again. SQLite keeps the bound values across it, so
            // a later run must bind anew what has changed.
            sqlite3_reset(statement);
            return true;
        }
        if (result != SQLITE_ROW && result != SQLITE_OK) {
            LOG(ERROR) << "Failed to execute SQL statement. Reason: " << sqlite3_errmsg(Handle());
            sqlite3_reset(statement);
            return false;
        }
    }
}

std::string SQLTable::GetBindName(const std::string& column) const
{
    const std::size_t index = GetColumnIndex(column);
    // An unknown column gives columns_.size(), which equals bindNames_.size(), and so ends in the
    // empty string.
    return index < bindNames_.size() ? bindNames_[index] : std::string();
}

std::size_t SQLTable::GetColumnIndex(const std::string& column) const
{
    std::size_t index = 0;
    while (index < columns_.size() && columns_[index].name != column) {
        ++index;
    }
    return index;
}

bool SQLTable::Prepare(const char* text, sqlite3_stmt** statement, const char* failureMessage)
{
    // Frees the statement of an earlier call, so one pointer can be prepared repeatedly. It must
    // be null or a live statement on entry; finalizing null does nothing.
    sqlite3_finalize(*statement);
    *statement = nullptr;
    if (Handle() == nullptr || sqlite3_prepare_v2(Handle(), text, -1, statement, nullptr) != SQLITE_OK) {
        LOG(ERROR) << failureMessage << sqlite3_errmsg(Handle());
        return false;
    }
    return true;
}

bool BindText(sqlite3_stmt* statement, const std::string& name, const std::string& value)
{
    const int index = sqlite3_bind_parameter_index(statement, name.c_str());
    // Index 0 means the statement has no parameter of that name. SQLITE_TRANSIENT makes SQLite
    // copy the text, so value may go away after the call.
    return index > 0 && sqlite3_bind_text(statement, index, value.c_str(), static_cast<int>(value.size()),
                                          SQLITE_TRANSIENT) == SQLITE_OK;
}

bool BindInt(sqlite3_stmt* statement, const std::string& name, int value)
{
    const int index = sqlite3_bind_parameter_index(statement, name.c_str());
    return index > 0 && sqlite3_bind_int(statement, index, value) == SQLITE_OK;
}

bool BindInt64(sqlite3_stmt* statement, const std::string& name, long long value)
{
    const int index = sqlite3_bind_parameter_index(statement, name.c_str());
    return index > 0 && sqlite3_bind_int64(statement, index, value) == SQLITE_OK;
}

}  // namespace korvan::report
