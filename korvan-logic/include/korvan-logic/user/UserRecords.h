#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvan-logic/user/User.h"

namespace korvan::user {

// The records of the local list in their order, with an index by unique name
// that every change of what the list holds keeps in step. A login's record is
// looked up on every request it makes, and a site's list may hold a thousand
// users: a look-up must not walk them.
//
// A record changed in place (a block, a password, a merge of the site's
// change, a deletion mark) stays where the index has it; the list never
// renames a record it holds. A file may hold a name twice: the index keeps
// each name's records in the list's order, and a look-up answers as a walk
// of the list would.
class UserRecords {
public:
    using Record = std::shared_ptr<User>;

    const std::vector<Record>& All() const { return records_; }
    void Assign(std::vector<Record> records);
    void Append(Record record);
    void Clear();
    // The name's records, in the list's order (none: empty).
    const std::vector<Record>& Named(const std::string& uniqueName) const;
    // Each record of the name, where it stands, becomes record.
    void ReplaceNamed(const std::string& uniqueName, const Record& record);
    void SortByName();

    // The first record of the name, deleted or not.
    Record First(const std::string& uniqueName) const;
    // The first record of the name that is not deleted.
    Record FirstLive(const std::string& uniqueName) const;

private:
    void Reindex();

    std::vector<Record> records_;
    std::unordered_map<std::string, std::vector<Record>> byName_;
};

}  // namespace korvan::user
