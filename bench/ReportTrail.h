#pragma once

// A report store of 100,000 entries as an instrument collects them, for the
// benchmarks of the audit trail's reading and export.

#include <sqlite3.h>

#include <string>

#include "korvan-logic/report/ReportStore.h"

namespace korvan::bench {

inline constexpr int kEntries = 100000;

inline constexpr const char* kRecord =
    "{\n\t\"cycles\" : 1,\n\t\"end_time\" : \"2024-01-01 10:05:00\",\n\t\"flowrate\" : \"100 SLPM\",\n"
    "\t\"initial_delay\" : \"0 s\",\n\t\"inter_delay\" : \"0 s\",\n\t\"label\" : \"Lab\",\n\t\"lid_type\" : \"A\",\n"
    "\t\"sn\" : \"SN1\",\n\t\"start_time\" : \"2024-01-01 10:00:00\",\n\t\"status\" : \"SUCCESS\",\n"
    "\t\"timezone\" : \"UTC\",\n\t\"username\" : \"Admin, Olga (olga)\",\n\t\"userrole\" : \"Operator\",\n"
    "\t\"volume\" : \"1000 SL\"\n}";

// Every hundredth entry a sampling run, every tenth an operator's error, the
// rest technical entries with a text parameter, all with a user's name.
// Without indexes the filling is quicker; the store puts them back when it opens.
inline void FillTrail(const std::string& path, int entries = kEntries, bool withoutIndexes = false)
{
    { korvan::report::ReportStore create(path); }
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    if (withoutIndexes) {
        sqlite3_exec(db, "DROP INDEX IF EXISTS audittrail_sampling; DROP INDEX IF EXISTS parameters_entry", nullptr,
                     nullptr, nullptr);
    }
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* entry = nullptr;
    sqlite3_stmt* parameter = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO audittrail VALUES (NULL, ?, ?, ?, 'Olga', 'Admin', 'olga', ?, ?)", -1, &entry,
                       nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO parameters VALUES (?, ?)", -1, &parameter, nullptr);
    for (int i = 1; i <= entries; ++i) {
        const bool sampling = i % 100 == 0;
        const bool error = !sampling && i % 10 == 0;
        sqlite3_bind_int64(entry, 1, 1700000000 + i);
        sqlite3_bind_int(entry, 2, sampling ? 6 : error ? 2 : 5);
        sqlite3_bind_int(entry, 3, error ? 1 : 2);
        sqlite3_bind_text(entry, 4, sampling ? "Sampling result" : error ? "-93755" : "Technical entry", -1,
                          SQLITE_STATIC);
        sqlite3_bind_int(entry, 5, sampling ? 'M' : error ? ' ' : 'S');
        sqlite3_step(entry);
        sqlite3_reset(entry);
        if (!error) {
            sqlite3_bind_int64(parameter, 1, sqlite3_last_insert_rowid(db));
            sqlite3_bind_text(parameter, 2, sampling ? kRecord : "some parameter text", -1, SQLITE_STATIC);
            sqlite3_step(parameter);
            sqlite3_reset(parameter);
        }
    }
    sqlite3_finalize(entry);
    sqlite3_finalize(parameter);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

}  // namespace korvan::bench
