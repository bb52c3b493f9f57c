// The local list's look-up by name: after every road that changes what the
// list holds, it answers as a walk of the list does, and it reads no other
// record than the one it finds.
#include "korvan-logic/user/UserRecords.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "korvan-logic/user/LocalUserList.h"
#include "korvan-logic/user/MemoryJsonFile.h"
#include "korvan-logic/user/UserDeserializer.h"

namespace korvan::user {
namespace {

using kesto::UserStatus;
using kesto::UserType;

// A stored record (nothing hashed), changed at `changed`, deleted at `deleted`
// (0: live).
std::shared_ptr<User> Record(const std::string& name, kesto::DateTime changed = 100, kesto::DateTime deleted = 0,
                             UserStatus status = UserStatus::kActive)
{
    return std::make_shared<User>(name, "F", "L", UserType::kOperator, status, kesto::Binary(32, 1), "", "", 0,
                                  changed, std::nullopt, UserProperties{}, 0, changed, deleted);
}

std::shared_ptr<kesto::IJsonFile> FileOf(const std::vector<std::shared_ptr<User>>& records)
{
    auto file = std::make_shared<MemoryJsonFile>();
    Json::Value& document = file->GetJson();
    document["mode"] = "user management enabled";
    document["site_id"] = "site";
    document["users"] = Json::Value(Json::arrayValue);
    for (const auto& record : records) {
        document["users"].append(UserDeserializer::UserToJson(record));
    }
    return file;
}

// Every look-up of a name agrees with a walk of the records the list holds,
// as written (deleted ones too) and as live users.
void ExpectLookUpsAgreeWithAWalk(const LocalUserList& list, const std::set<std::string>& names)
{
    const Json::Value written = list.Serialize()["users"];
    const auto live = list.GetUsers();
    EXPECT_EQ(list.GetUserCount(), live.size());
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        std::shared_ptr<User> firstLive;
        for (const auto& user : live) {
            if (user->GetUniqueName() == name) {
                firstLive = user;
                break;
            }
        }
        bool held = false;
        for (const auto& object : written) {
            held = held || object["unique_name"].asString() == name;
        }
        EXPECT_EQ(list.GetUser(name), firstLive);
        EXPECT_EQ(list.ContainsUser(name), held);
        if (const auto found = list.FindUser(name)) {
            EXPECT_EQ(found->GetUniqueName(), name);
        }
    }
}

TEST(LocalUserListLookUpTest, AfterEveryRoadThatChangesWhatTheListHoldsTheLookUpAgreesWithAWalk)
{
    // A file may hold a name twice: a deletion marker before the live record.
    const auto start = FileOf({Record("ann"), Record("bob", 100, 150), Record("bob", 200), Record("cy")});
    const auto other = FileOf({Record("ann", 300, 0, UserStatus::kBlocked), Record("dora"), Record("eve", 100, 120)});
    LocalUserList list(start);
    LocalUserList::Snapshot before;
    struct Road {
        const char* name;
        std::function<void()> take;
    };
    const std::vector<Road> roads = {
        {"the list read at a start", [] {}},
        {"a user added", [&] { list.AddUser(Record("fay")); }},
        {"a user deleted", [&] { list.DeleteUserWithUniqueUserName("ann"); }},
        {"a user made again under a deleted name", [&] { list.AddUser(Record("ann", 400)); }},
        {"the site's records merged",
         [&] {
             list.ApplySyncedEntries({UserDeserializer::CreateMeshEntry(Record("gus", 500)),
                                      UserDeserializer::CreateMeshEntry(Record("cy", 500, 500)),
                                      UserDeserializer::CreateMeshEntry(Record("hal", 500, 500))});
         }},
        {"the store's order taken", [&] { list.GetMeshEntries(); }},
        {"a change undone after a failed write",
         [&] {
             before = list.TakeSnapshot();
             list.AddUser(Record("ivy"));
             list.DeleteUserWithUniqueUserName("fay");
             list.Restore(before);
         }},
        {"an export merged", [&] { list.MergeFromFile(other); }},
        {"an export restored", [&] { list.RestoreFromFile(start); }},
        {"the list replaced (a site joined, left or founded)", [&] { list.ReplaceFromFile(other); }},
        {"the list emptied", [&] { list.ClearUsers(); }},
    };
    const std::set<std::string> names = {"ann", "bob", "cy", "dora", "eve", "fay", "gus", "hal", "ivy", "nobody"};
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        road.take();
        ExpectLookUpsAgreeWithAWalk(list, names);
    }
}

// A record that counts how often its name is read.
class CountedUser : public User {
public:
    CountedUser(const User& user, int& reads) : User(user), reads_(reads) {}
    std::string GetUniqueName() override
    {
        ++reads_;
        return User::GetUniqueName();
    }

private:
    int& reads_;
};

// The check of a login's record runs on every request: among a thousand
// users it reads the login's record only, and none when the name is unknown.
TEST(LocalUserListLookUpTest, ALookUpAmongAThousandUsersReadsNoOtherRecord)
{
    LocalUserList list(nullptr);
    int reads = 0;
    for (int i = 0; i < 1000; ++i) {
        list.AddUser(std::make_shared<CountedUser>(*Record("user" + std::to_string(i)), reads));
    }
    list.DeleteUserWithUniqueUserName("user10");
    reads = 0;
    for (int i = 0; i < 100; ++i) {
        ASSERT_NE(list.GetUser("user999"), nullptr);
        EXPECT_TRUE(list.DoesUserExist("user500"));
        EXPECT_EQ(list.GetUser("user10"), nullptr);
        EXPECT_EQ(list.GetUser("stranger"), nullptr);
        EXPECT_NE(list.FindUser("user10"), nullptr);
    }
    EXPECT_EQ(reads, 0) << "names read by 500 look-ups among 1,000 users";
}

}  // namespace
}  // namespace korvan::user
