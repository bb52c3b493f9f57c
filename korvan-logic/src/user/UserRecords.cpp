/*
 * Keeps user records in list order beside an index from unique name to records, so a look-up by
 * name need not walk the list. Both hold the same record pointers, and each name's records stay in
 * list order, so a change to one must reach the other.
 */
#include "korvan-logic/user/UserRecords.h"

#include <algorithm>

namespace korvan::user {

void UserRecords::Assign(std::vector<Record> records)
{
    records_ = std::move(records);
    Reindex();
}

void UserRecords::Append(Record record)
{
    // Index first: the move below leaves the parameter null.
    byName_[record->GetUniqueName()].push_back(record);
    records_.push_back(std::move(record));
}

void UserRecords::Clear()
{
    records_.clear();
    byName_.clear();
}

const std::vector<UserRecords::Record>& UserRecords::Named(const std::string& uniqueName) const
{
    static const std::vector<Record> kNone;
    const auto found = byName_.find(uniqueName);
    return found == byName_.end() ? kNone : found->second;
}

// The new record must carry this same name, or its index key would be wrong; an unknown name
// changes nothing.
void UserRecords::ReplaceNamed(const std::string& uniqueName, const Record& record)
{
    const auto found = byName_.find(uniqueName);
    if (found == byName_.end()) {
        return;
    }
    for (auto& held : records_) {
        if (held->GetUniqueName() == uniqueName) {
            held = record;
        }
    }
    std::fill(found->second.begin(), found->second.end(), record);
}

void UserRecords::SortByName()
{
    std::sort(records_.begin(), records_.end(),
              [](const Record& a, const Record& b) { return a->GetUniqueName() < b->GetUniqueName(); });
    // Records of one name may have changed places among themselves.
    Reindex();
}

UserRecords::Record UserRecords::First(const std::string& uniqueName) const
{
    const auto& named = Named(uniqueName);
    return named.empty() ? nullptr : named.front();
}

// With a deleted "bob" ahead of a live one, First returns the deleted record and this the live
// one.
UserRecords::Record UserRecords::FirstLive(const std::string& uniqueName) const
{
    for (const auto& record : Named(uniqueName)) {
        if (!record->IsDeleted()) {
            return record;
        }
    }
    return nullptr;
}

void UserRecords::Reindex()
{
    byName_.clear();
    byName_.reserve(records_.size());
    for (const auto& record : records_) {
        byName_[record->GetUniqueName()].push_back(record);
    }
}

}  // namespace korvan::user
