#pragma once

#include <string>

namespace korvan::report {

enum class SQLDataType : int { BigInt = 0, Blob = 1, Integer = 2, Text = 3, TinyInt = 4 };
enum class SQLKey : int { None = 0, ForeignKey = 1, PrimaryKey = 2 };
enum class SQLConstraint : int { None = 0, NotNull = 1 };

// The texts a CREATE TABLE writes for each property; an unknown value logs and
// gives the empty text.
std::string ToSqlText(SQLDataType type);
std::string ToSqlText(SQLKey key);
std::string ToSqlText(SQLConstraint constraint);

struct SQLColumn {
    std::string name;
    SQLDataType type = SQLDataType::Integer;
    SQLKey key = SQLKey::None;
    SQLConstraint constraint = SQLConstraint::None;
};

}  // namespace korvan::report
