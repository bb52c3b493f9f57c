#include "korvan-logic/report/database/DBClient.h"

#include <sqlite3.h>

#include <cstdio>

#include "kesto-utils/Log.h"

namespace korvan::report {

DBClient::DBClient(const std::string& path) : path_(path)
{
    begin_.BeginTransaction();
    commit_.Commit();
    rollback_.Rollback();
    // The report store's own lock already keeps every use of this connection
    // to one thread at a time; SQLite's per-call connection mutex on top of it
    // costs about a tenth of a page read. A link is never followed: a
    // dangling one would become a new, empty database wherever it points.
    constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    openResult_ = sqlite3_open_v2(path_.c_str(), &handle_, kFlags, nullptr);
    if (openResult_ != SQLITE_OK) {
        LOG(ERROR) << "Failed to open db. Reason: " << sqlite3_errmsg(handle_);
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
    }
}

DBClient::~DBClient()
{
    CloseDB();
}

bool DBClient::Execute(const SQLStatement& statement)
{
    return handle_ != nullptr && sqlite3_exec(handle_, statement.GetText(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool DBClient::BeginTransaction()
{
    return Execute(begin_);
}

bool DBClient::Commit()
{
    return Execute(commit_);
}

bool DBClient::Rollback()
{
    return Execute(rollback_);
}

void DBClient::CloseDB()
{
    if (handle_ != nullptr && sqlite3_close_v2(handle_) != SQLITE_OK) {
        LOG(ERROR) << "Failed to close db.";
    }
    handle_ = nullptr;
}

bool DBClient::DeleteDB()
{
    if (handle_ == nullptr) {
        return false;
    }
    if (!path_.empty()) {
        CloseDB();
        if (std::remove(path_.c_str()) != 0) {
            LOG(ERROR) << "Failed to delete database file " << path_;
            return false;
        }
        LOG(TRACE) << "Database file deleted.";
    }
    return true;
}

}  // namespace korvan::report
