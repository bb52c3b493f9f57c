#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kesto-utils/Types.h"
#include "korvan-logic/report/database/SQLTable.h"

namespace korvan::report {

// An audit-trail row to insert; the id is assigned by the database.
struct AudittrailRow {
    std::int64_t id = 0;
    kesto::DateTime dateTime = 0;
    int category = 0;
    std::string userFirst;
    std::string userLast;
    int userType = 0;
    std::string uniqueName;
    std::string message;
    int parameterType = ' ';
};

struct ParameterRow {
    std::int64_t audittrailId = 0;
    std::string parameter;
};

// The audit trail, one row per entry, with its prepared statements.
class AudittrailTable : public SQLTable {
public:
    AudittrailTable();
    ~AudittrailTable() override;

    bool Init(std::shared_ptr<DBClient> client) override;
    bool PrepareInsert();
    bool PrepareCount();
    bool PrepareGetLastEntryTime();
    bool PrepareDeleteAllEntries();

    std::optional<std::int64_t> Insert(const AudittrailRow& row);
    std::size_t CountEntries();
    // Time of the entry with the highest id; 0 for an empty table or a failure.
    std::optional<kesto::DateTime> GetLastEntryTime();
    bool DeleteAllEntries();
    void Finalize();

private:
    SQLStatement insertText_;
    SQLStatement countText_;
    SQLStatement lastEntryTimeText_;
    SQLStatement deleteAllText_;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* count_ = nullptr;
    sqlite3_stmt* lastEntryTime_ = nullptr;
    sqlite3_stmt* deleteAll_ = nullptr;
};

// At most one parameter row per audit-trail row, written in the same transaction.
class ParameterTable : public SQLTable {
public:
    ParameterTable();
    ~ParameterTable() override;

    bool Init(std::shared_ptr<DBClient> client) override;
    bool PrepareInsert();
    bool PrepareDeleteAllEntries();
    std::optional<std::int64_t> Insert(const ParameterRow& row);
    bool DeleteAllEntries();
    void Finalize();

private:
    SQLStatement insertText_;
    SQLStatement deleteAllText_;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* deleteAll_ = nullptr;
};

// The schema version, one row.
class DBVersionTable : public SQLTable {
public:
    DBVersionTable();
    // Appends a row with the version.
    bool SetVersion(int version);
    // The version of the first row; empty when there is none or it cannot be read.
    std::optional<int> GetVersion();
};

}  // namespace korvan::report
