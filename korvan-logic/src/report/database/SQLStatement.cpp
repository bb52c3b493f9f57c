/*
 * Builds the text of one SQL statement piece by piece in text_. Starting calls such as Select,
 * Delete and Insert replace what was there; clause calls append to it and, but for Offset, return
 * the same object as another interface, so that they chain. Clauses land in the order of the
 * calls, which must be the order SQL wants. Names and values go in as given, without quoting, so a
 * value has to be a bind marker or a finished SQL expression.
 */
#include "korvan-logic/report/database/SQLStatement.h"

#include "kesto-utils/Log.h"
#include "korvan-logic/report/database/SQLTable.h"

namespace korvan::report {

namespace {

// Puts the comma before each part but the first, so "a" and "b" give "a, b" and an empty list
// gives an empty text.
std::string Join(const std::vector<std::string>& parts)
{
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? "" : ", ") + parts[i];
    }
    return text;
}

}  // namespace

std::string ToSqlText(SQLDataType type)
{
    switch (type) {
    case SQLDataType::BigInt:
        return "BIGINT";
    case SQLDataType::Blob:
        return "BLOB";
    case SQLDataType::Integer:
        return "INTEGER";
    case SQLDataType::Text:
        return "TEXT";
    case SQLDataType::TinyInt:
        return "TINYINT";
    }
    // Reached only by a value that is none of the enumerators; the caller then gets an empty text.
    LOG(ERROR) << "Invalid SQLDataType";
    return {};
}

std::string ToSqlText(SQLKey key)
{
    switch (key) {
    case SQLKey::None:
        return {};
    case SQLKey::ForeignKey:
        return "FOREIGN KEY";
    case SQLKey::PrimaryKey:
        return "PRIMARY KEY";
    }
    LOG(ERROR) << "Invalid SQLKey";
    return {};
}

std::string ToSqlText(SQLConstraint constraint)
{
    switch (constraint) {
    case SQLConstraint::None:
        return {};
    case SQLConstraint::NotNull:
        return "NOT NULL";
    }
    LOG(ERROR) << "Invalid SQLConstraint";
    return {};
}

ISelect& SQLStatement::Select(const std::string& columns)
{
    text_ = "SELECT " + columns;
    return *this;
}

ISelect& SQLStatement::SelectCount()
{
    text_ = "SELECT COUNT(*)";
    return *this;
}

IDelete& SQLStatement::Delete()
{
    text_ = "DELETE ";
    return *this;
}

// Splits the pairs into two lists of the same order, so each bind stays in line with its column:
// Id with ?1 and Name with ?2 give (Id, Name) VALUES (?1, ?2).
void SQLStatement::Insert(const SQLTable& table,
                          const std::vector<std::pair<std::string, std::string>>& columnsAndBinds)
{
    std::vector<std::string> columns;
    std::vector<std::string> binds;
    for (const auto& [column, bind] : columnsAndBinds) {
        columns.push_back(column);
        binds.push_back(bind);
    }
    text_ = "INSERT into " + table.GetName() + " (" + Join(columns) + ") VALUES (" + Join(binds) + ")";
}

// Each column is written as name, type, key and constraint, for example "Id INTEGER PRIMARY KEY
// NOT NULL". A table that already exists under the name is left as it is, even if its columns
// differ.
void SQLStatement::CreateTable(const SQLTable& table)
{
    std::vector<std::string> definitions;
    for (const auto& column : table.GetColumns()) {
        std::string definition = column.name + " " + ToSqlText(column.type);
        // None is skipped here, since its empty text would still bring a blank with it.
        if (column.key != SQLKey::None) {
            definition += " " + ToSqlText(column.key);
        }
        if (column.constraint != SQLConstraint::None) {
            definition += " " + ToSqlText(column.constraint);
        }
        definitions.push_back(definition);
    }
    text_ = "CREATE TABLE IF NOT EXISTS " + table.GetName() + " (" + Join(definitions) + ")";
}

void SQLStatement::BeginTransaction()
{
    text_ = "BEGIN TRANSACTION";
}

void SQLStatement::Commit()
{
    text_ = "COMMIT";
}

void SQLStatement::Rollback()
{
    text_ = "ROLLBACK";
}

IAnd& SQLStatement::And(const std::string& column, const std::string& value)
{
    text_ += " AND " + column + " = " + value;
    return *this;
}

// The values 1 and 3 give "IN (1, 3)". An empty list adds no condition at all, so it lets every
// row through rather than none.
IAnd& SQLStatement::AndIn(const std::string& column, const std::vector<unsigned>& values)
{
    if (!values.empty()) {
        std::vector<std::string> numbers;
        for (const unsigned value : values) {
            numbers.push_back(std::to_string(value));
        }
        text_ += " AND " + column + " IN (" + Join(numbers) + ")";
    }
    return *this;
}

// The bound itself is left out, here and in AndLessThan, unlike in WhereBetween, which takes in
// both ends.
IAnd& SQLStatement::AndGreaterThan(const std::string& column, const std::string& value)
{
    text_ += " AND " + column + " > " + value;
    return *this;
}

IAnd& SQLStatement::AndLessThan(const std::string& column, const std::string& value)
{
    text_ += " AND " + column + " < " + value;
    return *this;
}

IOrder& SQLStatement::OrderByAscending(const std::string& column)
{
    text_ += " ORDER BY " + column + " ASC";
    return *this;
}

IOrder& SQLStatement::OrderByDescending(const std::string& column)
{
    text_ += " ORDER BY " + column + " DESC";
    return *this;
}

IFrom& SQLStatement::From(const SQLTable& table)
{
    text_ += " FROM " + table.GetName();
    return *this;
}

IJoin& SQLStatement::LeftOuterJoin(const SQLTable& table)
{
    text_ += " LEFT OUTER JOIN " + table.GetName();
    return *this;
}

// Takes text so that the limit can be a bind marker; the overload for a number comes through here
// too.
ILimit& SQLStatement::Limit(const std::string& limit)
{
    text_ += " LIMIT " + limit;
    return *this;
}

ILimit& SQLStatement::Limit(unsigned limit)
{
    return Limit(std::to_string(limit));
}

IOn& SQLStatement::On(const std::string& left, const std::string& right)
{
    text_ += " ON (" + left + " = " + right + ")";
    return *this;
}

IWhere& SQLStatement::Where(const std::string& column, const std::string& value)
{
    text_ += " WHERE " + column + " = " + value;
    return *this;
}

IWhere& SQLStatement::WhereBetween(const std::string& column, const std::string& low, const std::string& high)
{
    text_ += " WHERE " + column + " BETWEEN " + low + " AND " + high;
    return *this;
}

// Ends the chain, and follows Limit, because SQLite takes OFFSET only after a LIMIT.
void SQLStatement::Offset(const std::string& offset)
{
    text_ += " OFFSET " + offset;
}

void SQLStatement::Offset(unsigned offset)
{
    Offset(std::to_string(offset));
}

// Gives entries such as "Events.Id AS Id": the table name tells apart columns that two joined
// tables share, and the alias lets the result be read by the bare name.
std::vector<std::string> GetColumnAliases(const SQLTable& table)
{
    std::vector<std::string> aliases;
    for (const auto& column : table.GetColumns()) {
        aliases.push_back(table.GetName() + "." + column.name + " AS " + column.name);
    }
    return aliases;
}

// Selects the columns of both tables except the right key, which in a matched row only repeats the
// left one. A left row without a match is kept, with NULL in the right table's columns.
IOn& SelectLeftOuterJoin(SQLStatement& statement, const SQLTable& left, const std::string& leftKey,
                         const SQLTable& right, const std::string& rightKey)
{
    std::vector<std::string> columns = GetColumnAliases(left);
    // Must be spelled just as GetColumnAliases spells it: the loop below compares whole texts, and
    // any difference would bring the right key back into the result.
    const std::string rightKeyAlias = right.GetName() + "." + rightKey + " AS " + rightKey;
    for (const auto& alias : GetColumnAliases(right)) {
        if (alias != rightKeyAlias) {
            columns.push_back(alias);
        }
    }
    // Starts the statement anew. Events joined to Details by Id and EventId ends in "FROM Events
    // LEFT OUTER JOIN Details ON (Events.Id = Details.EventId)", and further clauses can be added
    // after that.
    return statement.Select(Join(columns))
        .From(left)
        .LeftOuterJoin(right)
        .On(left.GetName() + "." + leftKey, right.GetName() + "." + rightKey);
}

}  // namespace korvan::report
