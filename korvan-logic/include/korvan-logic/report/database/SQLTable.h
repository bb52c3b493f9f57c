#pragma once

#include <memory>
#include <string>
#include <vector>

#include "korvan-logic/report/database/DBClient.h"
#include "korvan-logic/report/database/SQLColumn.h"

struct sqlite3_stmt;

namespace korvan::report {

// One table: its name, columns and the bind name of each column (":" and the
// upper-case column name). Creates itself and steps the statements prepared on it.
class SQLTable {
public:
    SQLTable(std::string name, std::vector<SQLColumn> columns);
    virtual ~SQLTable() = default;
    SQLTable(const SQLTable&) = delete;
    SQLTable& operator=(const SQLTable&) = delete;

    // Keeps the client and creates the table in its own transaction.
    virtual bool Init(std::shared_ptr<DBClient> client);
    bool CreateIfNotExists();
    // Steps until done, discarding rows, then resets the statement.
    bool IterateStepsAndResetStatement(sqlite3_stmt* statement);

    const std::string& GetName() const { return name_; }
    const std::vector<SQLColumn>& GetColumns() const { return columns_; }
    std::string GetBindName(const std::string& column) const;
    std::size_t GetColumnIndex(const std::string& column) const;
    void ResetClient() { client_.reset(); }

protected:
    sqlite3* Handle() const { return client_ ? client_->GetHandle() : nullptr; }
    // Prepares text into statement (finalising what it held); logs failure
    // with the message given.
    bool Prepare(const char* text, sqlite3_stmt** statement, const char* failureMessage);

    std::shared_ptr<DBClient> client_;

private:
    std::vector<SQLColumn> columns_;
    std::vector<std::string> bindNames_;
    std::string name_;
};

// Binds by name; false when the name is unknown or the bind fails. Texts are
// copied by SQLite, so the caller's string need not outlive the step.
bool BindText(sqlite3_stmt* statement, const std::string& name, const std::string& value);
bool BindInt(sqlite3_stmt* statement, const std::string& name, int value);
bool BindInt64(sqlite3_stmt* statement, const std::string& name, long long value);

}  // namespace korvan::report
