#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korvan::report {

class SQLTable;
class IAnd;
class IDelete;
class IFrom;
class IJoin;
class ILimit;
class IOn;
class IOrder;
class ISelect;
class IWhere;

// The narrow views of a statement under construction: each step of a chain
// offers only the clauses that may follow it. Statements are held by value and
// never deleted through these views.
class IAnd {
public:
    virtual IAnd& And(const std::string& column, const std::string& value) = 0;
    virtual IAnd& AndIn(const std::string& column, const std::vector<unsigned>& values) = 0;

protected:
    ~IAnd() = default;
};

class IDelete {
public:
    virtual IFrom& From(const SQLTable& table) = 0;

protected:
    ~IDelete() = default;
};

class IFrom {
public:
    virtual IJoin& LeftOuterJoin(const SQLTable& table) = 0;
    virtual IOrder& OrderByAscending(const std::string& column) = 0;
    virtual IOrder& OrderByDescending(const std::string& column) = 0;
    virtual IWhere& WhereBetween(const std::string& column, const std::string& low, const std::string& high) = 0;

protected:
    ~IFrom() = default;
};

class IJoin {
public:
    virtual IOn& On(const std::string& left, const std::string& right) = 0;

protected:
    ~IJoin() = default;
};

class ILimit {
public:
    virtual void Offset(unsigned offset) = 0;
    virtual void Offset(const std::string& offset) = 0;

protected:
    ~ILimit() = default;
};

class IOn {
public:
    virtual IOrder& OrderByAscending(const std::string& column) = 0;
    virtual IOrder& OrderByDescending(const std::string& column) = 0;
    virtual IWhere& Where(const std::string& column, const std::string& value) = 0;
    virtual IWhere& WhereBetween(const std::string& column, const std::string& low, const std::string& high) = 0;

protected:
    ~IOn() = default;
};

class IOrder {
public:
    virtual ILimit& Limit(unsigned limit) = 0;
    virtual ILimit& Limit(const std::string& limit) = 0;

protected:
    ~IOrder() = default;
};

class ISelect {
public:
    virtual IFrom& From(const SQLTable& table) = 0;

protected:
    ~ISelect() = default;
};

class IWhere {
public:
    virtual IAnd& And(const std::string& column, const std::string& value) = 0;
    virtual IAnd& AndIn(const std::string& column, const std::vector<unsigned>& values) = 0;

protected:
    ~IWhere() = default;
};

// SQL text built step by step. Column, table and value arguments are inserted
// as given: callers pass constant names and bind names (":USER_FIRST"), never
// outside text, which is always bound.
class SQLStatement : public IAnd,
                     public IDelete,
                     public IFrom,
                     public IJoin,
                     public ILimit,
                     public IOn,
                     public IOrder,
                     public ISelect,
                     public IWhere {
public:
    SQLStatement() = default;
    SQLStatement(const SQLStatement&) = default;
    SQLStatement& operator=(const SQLStatement&) = default;
    ~SQLStatement() = default;

    ISelect& Select(const std::string& columns);
    ISelect& SelectCount();
    IDelete& Delete();
    void Insert(const SQLTable& table, const std::vector<std::pair<std::string, std::string>>& columnsAndBinds);
    void CreateTable(const SQLTable& table);
    void BeginTransaction();
    void Commit();
    void Rollback();

    IAnd& And(const std::string& column, const std::string& value) override;
    IAnd& AndIn(const std::string& column, const std::vector<unsigned>& values) override;
    // Appends " AND " + column + " > " + value.
    IAnd& AndGreaterThan(const std::string& column, const std::string& value);
    // Appends " AND " + column + " < " + value.
    IAnd& AndLessThan(const std::string& column, const std::string& value);
    IOrder& OrderByAscending(const std::string& column) override;
    IOrder& OrderByDescending(const std::string& column) override;
    IFrom& From(const SQLTable& table) override;
    IJoin& LeftOuterJoin(const SQLTable& table) override;
    ILimit& Limit(const std::string& limit) override;
    ILimit& Limit(unsigned limit) override;
    IOn& On(const std::string& left, const std::string& right) override;
    IWhere& Where(const std::string& column, const std::string& value) override;
    IWhere& WhereBetween(const std::string& column, const std::string& low, const std::string& high) override;
    void Offset(const std::string& offset) override;
    void Offset(unsigned offset) override;

    const char* GetText() const { return text_.c_str(); }

private:
    std::string text_;
};

// "table.column AS column" for every column of the table, in column order.
std::vector<std::string> GetColumnAliases(const SQLTable& table);

// Selects every column of the left table and every column of the right one but
// its key, joined on the two key columns.
IOn& SelectLeftOuterJoin(SQLStatement& statement, const SQLTable& left, const std::string& leftKey,
                         const SQLTable& right, const std::string& rightKey);

}  // namespace korvan::report
