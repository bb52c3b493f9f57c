/*
 * Pins the SQL text that the statement builder produces and the lookups a table derives from its
 * column list. The first test runs a list of cases: a callback drives a fresh SQLStatement, and
 * GetText must equal the expected text to the byte, double blanks included. The report's own
 * tables supply names and column definitions, so a changed column shows up here as a changed text.
 * The second test works on a table alone, with no database client.
 */
#include "korvan-logic/report/database/SQLStatement.h"

#include <gtest/gtest.h>

#include <functional>

#include "korvan-logic/report/ReportTables.h"
#include "korvan-logic/report/database/SQLTable.h"

namespace korvan::report {
namespace {

TEST(SQLStatementTest, BuildsTheTextsTheStoreRunsByteForByte)
{
    const AudittrailTable audittrail;
    const ParameterTable parameters;
    const DBVersionTable version;
    struct Case {
        std::function<void(SQLStatement&)> build;
        std::string text;
    };
    // The callbacks capture the three tables by reference, so the tables are declared first and
    // outlive the list.
    const std::vector<Case> cases{
        {[&](SQLStatement& s) { s.Delete().From(audittrail); }, "DELETE  FROM audittrail"},
        {[&](SQLStatement& s) { s.Select("datetime").From(audittrail).OrderByDescending("id").Limit(1U); },
         "SELECT datetime FROM audittrail ORDER BY id DESC LIMIT 1"},
        {[&](SQLStatement& s) { s.CreateTable(audittrail); },
         "CREATE TABLE IF NOT EXISTS audittrail (id INTEGER PRIMARY KEY NOT NULL, datetime BIGINT NOT NULL, "
         "category TINYINT NOT NULL, user_type TINYINT NOT NULL, user_first TEXT NOT NULL, user_last TEXT NOT NULL, "
         "unique_name TEXT NOT NULL, message TEXT NOT NULL, param_type TINYINT NOT NULL)"},
        {[&](SQLStatement& s) { s.CreateTable(parameters); },
         "CREATE TABLE IF NOT EXISTS parameters (audittrail_id INTEGER NOT NULL, parameter TEXT)"},
        {[&](SQLStatement& s) { s.CreateTable(version); },
         "CREATE TABLE IF NOT EXISTS db_version (version INTEGER NOT NULL)"},
        {[&](SQLStatement& s) {
             s.Insert(audittrail, {{"id", ":ID"}, {"message", ":MESSAGE"}});
         },
         "INSERT into audittrail (id, message) VALUES (:ID, :MESSAGE)"},
        {[&](SQLStatement& s) { s.Insert(parameters, {}); }, "INSERT into parameters () VALUES ()"},
        {[&](SQLStatement& s) {
             s.SelectCount().From(audittrail).WhereBetween("datetime", ":DATETIME_FROM", ":DATETIME_TO");
             // An empty list makes AndIn add nothing: the expected text ends after user_type and
             // has no category condition.
             s.And("user_first", ":USER_FIRST").AndIn("user_type", {1, 2}).AndIn("category", {});
         },
         "SELECT COUNT(*) FROM audittrail WHERE datetime BETWEEN :DATETIME_FROM AND :DATETIME_TO "
         "AND user_first = :USER_FIRST AND user_type IN (1, 2)"},
        {[&](SQLStatement& s) {
             // The joined columns keep their bare names through AS. The audittrail_id of
             // parameters appears just in the ON condition, not among the selected columns.
             SelectLeftOuterJoin(s, audittrail, "id", parameters, "audittrail_id");
         },
         "SELECT audittrail.id AS id, audittrail.datetime AS datetime, audittrail.category AS category, "
         "audittrail.user_type AS user_type, audittrail.user_first AS user_first, audittrail.user_last AS "
         "user_last, audittrail.unique_name AS unique_name, audittrail.message AS message, audittrail.param_type "
         "AS param_type, parameters.parameter AS parameter FROM audittrail LEFT OUTER JOIN parameters ON "
         "(audittrail.id = parameters.audittrail_id)"},
        {[&](SQLStatement& s) {
             s.Select("x").From(audittrail).OrderByAscending("id").Limit(":LIM").Offset(":OFF");
         },
         "SELECT x FROM audittrail ORDER BY id ASC LIMIT :LIM OFFSET :OFF"},
    };
    for (const auto& c : cases) {
        // A new statement for each case, so no text carries over from the one before.
        SQLStatement statement;
        c.build(statement);
        EXPECT_EQ(statement.GetText(), c.text);
    }
}

TEST(SQLTableTest, NamesBindsAndRefusesAnEmptyClient)
{
    AudittrailTable table;
    EXPECT_EQ(table.GetBindName("user_first"), ":USER_FIRST");
    EXPECT_EQ(table.GetBindName("absent"), "");
    // The index counts from 0: param_type is the ninth column of the CREATE TABLE text above.
    EXPECT_EQ(table.GetColumnIndex("param_type"), 8U);
    // A missing column gives the column count, one past the last valid index.
    EXPECT_EQ(table.GetColumnIndex("absent"), table.GetColumns().size());
    EXPECT_FALSE(table.Init(nullptr));
}

}  // namespace
}  // namespace korvan::report
