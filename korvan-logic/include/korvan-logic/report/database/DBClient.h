#pragma once

#include <string>

#include "korvan-logic/report/database/SQLStatement.h"

struct sqlite3;

namespace korvan::report {

// Owns the one connection to a database file and runs its transactions. Holds
// no lock: its owner serialises the calls.
class DBClient {
public:
    // Opens the file read-write, creating it when missing. A failure is logged
    // and leaves the client without a connection.
    explicit DBClient(const std::string& path);
    ~DBClient();
    DBClient(const DBClient&) = delete;
    DBClient& operator=(const DBClient&) = delete;

    sqlite3* GetHandle() const { return handle_; }
    // The SQLite result code of the open.
    int GetOpenResult() const { return openResult_; }
    const std::string& GetPath() const { return path_; }

    bool BeginTransaction();
    bool Commit();
    bool Rollback();
    void CloseDB();
    // Closes the connection and removes the file; false without a connection.
    bool DeleteDB();

private:
    bool Execute(const SQLStatement& statement);

    std::string path_;
    sqlite3* handle_ = nullptr;
    int openResult_ = 0;
    SQLStatement begin_;
    SQLStatement commit_;
    SQLStatement rollback_;
};

}  // namespace korvan::report
