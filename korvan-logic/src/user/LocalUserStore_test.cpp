#include "korvan-logic/user/LocalUserStore.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kesto-utils/DateTime.h"
#include "kesto-utils/Encoding.h"
#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/testing/LogCapture.h"
#include "korvan-logic/mesh-lib/MeshDto.h"
#include "korvan-logic/mesh-lib/Store.h"
#include "korvan-logic/user/LocalUserList.h"
#include "korvan-logic/user/UserDeserializer.h"
#include "UserTestSupport.h"

namespace korvan::user {
namespace {

using kesto::UserStatus;
using kesto::UserType;

class LocalUserStoreTest : public testing::UserFixture {
protected:
    void SetUp() override
    {
        UserFixture::SetUp();
        // Secure: at least 8 characters with a digit and an upper-case letter.
        SetPasswordPatterns(".*", ".*", "(?=.*[0-9])(?=.*[A-Z]).{8,}");
        SetCommonPasswords({"Password1", "letmein"});
        SetIntSetting("OperatorPasswordPolicy", 3);
        SetIntSetting("AdminPasswordPolicy", 0);
        SetBoolSetting("PreventCommonPasswords", true);
    }
    std::shared_ptr<LocalUserStore> Start()
    {
        return std::make_shared<LocalUserStore>(OpenListFile(), Repository(), [this] { ++changes; });
    }
    static kesto::ErrorCode Add(LocalUserStore& store, const std::string& name, UserType type,
                                const std::string& password)
    {
        return store.AddUser(name, "First " + name, "Last " + name, type, UserStatus::kActive, password, 7,
                             std::nullopt, {});
    }
    int changes = 0;
};

TEST_F(LocalUserStoreTest, OperationsFollowThePoliciesAndTheLiveNames)
{
    auto store = Start();
    struct Case {
        const char* what;
        std::function<int()> call;
        int expected;
    };
    const Case cases[] = {
        {"weak operator password", [&] { return Add(*store, "op", UserType::kOperator, "weakpass"); }, 10533},
        {"secure operator password", [&] { return Add(*store, "op", UserType::kOperator, "Strong123"); }, 0},
        {"weak administrator password", [&] { return Add(*store, "ua", UserType::kUserAdmin, "weak"); }, 0},
        {"common administrator password", [&] { return Add(*store, "ua2", UserType::kUserAdmin, "letmein"); },
         10533},
        {"common password passing the pattern", [&] { return Add(*store, "op2", UserType::kOperator, "Password1"); },
         10533},
        {"live name again", [&] { return Add(*store, "op", UserType::kSysAdmin, "x"); }, 10401},
        {"empty first name",
         [&] { return store->AddUser("n", "", "L", UserType::kOperator, UserStatus::kActive, "Strong123", 0, {}, {}); },
         10381},
        {"undefined type",
         [&] { return store->AddUser("n", "F", "L", UserType::kUndefined, UserStatus::kActive, "x", 0, {}, {}); },
         10457},
        {"weak operator password set later", [&] { return store->SetPassword("op", "short1A"); }, 10533},
        {"password of an absent user", [&] { return store->SetPassword("nobody", "Strong123"); }, 10940},
        {"admin turned operator without password",
         [&] {
             return store->ModifyUser("ua", "F", "L", UserType::kOperator, UserStatus::kActive, std::nullopt, 0, {},
                                      {});
         },
         0},
        {"now an operator, a weak password is refused",
         [&] {
             return store->ModifyUser("ua", "F", "L", UserType::kOperator, UserStatus::kActive, "weak", 0, {}, {});
         },
         10533},
        {"remove", [&] { return store->RemoveUser("ua"); }, 0},
        {"remove again", [&] { return store->RemoveUser("ua"); }, 10940},
        {"block an absent user", [&] { return store->BlockUser("ua"); }, 10940},
        {"deletion marker revived", [&] { return Add(*store, "ua", UserType::kSysAdmin, "any"); }, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
    }
    EXPECT_TRUE(store->IsUserOfType("ua", UserType::kSysAdmin));
    EXPECT_TRUE(store->IsPasswordCorrect("ua", "any"));
    EXPECT_EQ(store->GetList()->GetUsers().size(), 2U);
}

TEST_F(LocalUserStoreTest, UnblockingClearsTheFailedLoginCounter)
{
    auto store = Start();
    ASSERT_EQ(Add(*store, "op", UserType::kOperator, "Strong123"), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(store->IncrementFailedLoginAttempt("op"));
    }
    EXPECT_EQ(store->BlockUser("op"), 0);
    EXPECT_THAT(store->GetBlockedUsers(), ::testing::ElementsAre("op"));
    EXPECT_EQ(store->GetFailedLoginAttempts("op"), 3U);
    EXPECT_EQ(store->UnblockUser("op"), 0);
    EXPECT_FALSE(store->IsUserBlocked("op"));
    EXPECT_EQ(store->GetFailedLoginAttempts("op"), 0U);
    EXPECT_EQ(Start()->GetFailedLoginAttempts("op"), 0U);
}

TEST_F(LocalUserStoreTest, FileHasItsShapeAndARestartReproducesEveryUser)
{
    auto store = Start();
    ASSERT_EQ(Add(*store, "zoe", UserType::kOperator, "Strong123"), 0);
    ASSERT_EQ(store->AddUser("Adam", "Adam", "Smith", UserType::kUserAdmin, UserStatus::kActive, "pw", 3, 6U,
                             {{"b", "2"}, {"a", "1"}}),
              0);
    ASSERT_EQ(Add(*store, "gone", UserType::kOperator, "Strong123"), 0);
    now += 100;
    ASSERT_EQ(store->RemoveUser("gone"), 0);
    ASSERT_EQ(store->BlockUser("zoe"), 0);
    ASSERT_TRUE(store->IncrementFailedLoginAttempt("Adam"));
    ASSERT_TRUE(store->SetUserManagementMode(UserManagementMode::kUserManagementEnabled));
    ASSERT_TRUE(store->GenerateSiteId());
    EXPECT_EQ(changes, 6);

    const auto document = ReadJson("local-user-list.json");
    EXPECT_EQ(document["mode"].asString(), "user management enabled");
    EXPECT_EQ(document["site_id"].asString().size(), 44U);
    ASSERT_EQ(document["users"].size(), 3U);
    const auto& gone = document["users"][2];
    EXPECT_EQ(gone["unique_name"].asString(), "gone");
    EXPECT_EQ(gone["deletion_date"].asInt64(), now);
    const auto& adam = document["users"][1];
    EXPECT_EQ(adam["hash_alg"].asString(), PasswordHashAlgorithm::Default());
    EXPECT_EQ(adam["password_hash"].asString().size(), 64U);
    EXPECT_EQ(adam["salt"].asString().size(), 16U);
    EXPECT_EQ(adam["user_type"].asString(), "UserAdmin");
    EXPECT_EQ(adam["password_validity_months"].asUInt(), 6U);
    EXPECT_EQ(adam["failed_login_attempts"].asUInt(), 1U);
    EXPECT_EQ(adam["properties"][0][0].asString(), "a");
    EXPECT_EQ(document["users"][0]["user_status"].asString(), "blocked");

    auto restarted = Start();
    EXPECT_EQ(restarted->GetUserManagementMode(), UserManagementMode::kUserManagementEnabled);
    EXPECT_EQ(restarted->GetSiteId(), store->GetSiteId());
    EXPECT_FALSE(restarted->DoesUserExist("gone"));
    EXPECT_TRUE(restarted->GetList()->ContainsUser("gone"));
    for (const auto& user : store->GetList()->GetUsers()) {
        const auto again = restarted->GetLocalUser(user->GetUniqueName());
        ASSERT_TRUE(again) << user->GetUniqueName();
        EXPECT_EQ(UserDeserializer::UserToJson(again), UserDeserializer::UserToJson(user));
    }
    EXPECT_TRUE(restarted->IsPasswordCorrect("Adam", "pw"));
    EXPECT_FALSE(restarted->IsPasswordCorrect("Adam", "pW"));
}

TEST_F(LocalUserStoreTest, MeshEntryIsOneCompactLineAndComesBackWithoutTheCounter)
{
    auto store = Start();
    ASSERT_EQ(store->AddUser("ann", "Ann Marie", "Lee", UserType::kUserAdmin, UserStatus::kActive, "pw", 0,
                             std::nullopt, {{"note", "a b"}}),
              0);
    store->IncrementFailedLoginAttempt("ann");
    const auto entries = store->GetMeshEntries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0]->key, "local_user.ann");
    EXPECT_EQ(entries[0]->modificationTime, now);
    const std::string& value = entries[0]->value;
    EXPECT_EQ(value.find('\n'), std::string::npos);
    EXPECT_NE(value.find("\"first_name\":\"Ann Marie\""), std::string::npos) << value;
    EXPECT_EQ(value.find(": "), std::string::npos) << value;
    EXPECT_EQ(value.find(", "), std::string::npos) << value;
    const auto back = UserDeserializer::CreateUserFromMeshEntry(*entries[0]);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetFailedLoginAttempts(), 0U);
    EXPECT_EQ(back->GetProperty("note"), "a b");
    EXPECT_TRUE(back->IsPasswordCorrect("pw"));
}

// A user as a peer publishes it: its record with the change date.
std::shared_ptr<kesto::mesh::MeshEntry> Published(const std::string& firstName, kesto::DateTime changed,
                                                  UserStatus status = UserStatus::kActive)
{
    Json::Value record;
    record["unique_name"] = "op";
    record["first_name"] = firstName;
    record["user_status"] = kesto::UserStatusToString(status);
    record["last_modification_date"] = Json::Int64(changed);
    return UserDeserializer::CreateMeshEntry(UserDeserializer::CreateUser(record));
}

// Two changes of one user in the same second, arriving in either order, leave
// the record the mesh store keeps (of each field group the larger); an older
// one changes nothing; what arrived is in the file, so a restart without peers
// keeps it.
TEST_F(LocalUserStoreTest, UsersFromTheSiteSettleOnTheStoresChoiceAndAreSaved)
{
    const auto alpha = Published("Alpha", now - 10, UserStatus::kBlocked);
    const auto bravo = Published("Bravo", now - 10);
    kesto::mesh::Store arbiter;
    arbiter.SetValueMerge(UserDeserializer::kMeshKeyPrefix, &LocalUserList::MergeMeshValues);
    for (const auto& entry : {alpha, bravo}) {
        kesto::mesh::StoreElementsDto answer;
        answer.entries = {{entry->key, entry->value, 0}};
        answer.senderTime = entry->modificationTime;
        arbiter.Merge(answer);
    }
    const auto chosen = UserDeserializer::CreateUserFromMeshEntry({"", arbiter.Get("local_user.op").value, 0});
    ASSERT_TRUE(chosen);
    const std::string winner = *chosen->GetFirstName();
    const bool blocked = chosen->GetUserStatus() == UserStatus::kBlocked;

    for (const auto& order : {std::vector{alpha, bravo}, std::vector{bravo, alpha}}) {
        auto store = Start();
        store->ClearAllUsers();
        for (const auto& entry : order) {
            store->ApplySyncedEntries({entry});
        }
        store->ApplySyncedEntries({Published("Charlie", now - 11)});
        ASSERT_TRUE(store->GetLocalUser("op"));
        EXPECT_EQ(store->GetLocalUser("op")->GetFirstName(), winner);
        EXPECT_EQ(store->GetLocalUser("op")->GetUserStatus() == UserStatus::kBlocked, blocked);
        EXPECT_EQ(store->GetMeshEntries().front()->value, arbiter.Get("local_user.op").value);

        const auto restarted = Start();
        ASSERT_TRUE(restarted->GetLocalUser("op")) << "a received user is lost at a restart";
        EXPECT_EQ(restarted->GetLocalUser("op")->GetFirstName(), winner);
        EXPECT_EQ(restarted->GetMeshEntries().front()->value, store->GetMeshEntries().front()->value);
    }
}

// One instrument of a site as far as the users travel: its list, its mesh
// store (merging user records as the running mesh does) and its clock.
struct Instrument {
    explicit Instrument(kesto::DateTime& clock) : clock(clock), store([this] { return this->clock + offset; })
    {
        store.SetValueMerge(UserDeserializer::kMeshKeyPrefix, &LocalUserList::MergeMeshValues);
        list.SetSiteAhead([this] { return siteAhead; });
    }
    void Publish()
    {
        for (const auto& entry : list.GetMeshEntries()) {
            store.Set(entry->key, entry->value, entry->modificationTime);
        }
    }
    // A synchronisation with peer as the mesh runs it: its store merged into
    // ours, ours handed to the list, the list's records written back.
    void Pull(const Instrument& peer)
    {
        auto answer = kesto::mesh::StoreElementsDto::FromStoreElements(peer.store.GetAllElements(), peer.Now());
        answer.senderTime = peer.Now();
        store.Merge(answer);
        std::vector<std::shared_ptr<kesto::mesh::MeshEntry>> entries;
        for (const auto& element : store.GetAllElements()) {
            entries.push_back(std::make_shared<kesto::mesh::MeshEntry>(element.key, element.value,
                                                                       element.modificationTime));
        }
        list.ApplySyncedEntries(entries);
        Publish();
    }
    // Runs change with this instrument's clock.
    void Change(const std::function<void(User&)>& change, const std::string& name = "lab")
    {
        const kesto::DateTime real = clock;
        clock += offset;
        change(*list.FindUser(name));
        clock = real;
        Publish();
    }
    // A new password as the local store sets it: with the site's clock as
    // this instrument measures it.
    void SetPassword(const std::string& password, const std::string& name = "lab")
    {
        Change(
            [this, &password](User& user) {
                ASSERT_EQ(user.SetPassword(password), 0);
                list.StampPassword(user);
            },
            name);
    }
    void Add(const std::string& name, UserType type)
    {
        const kesto::DateTime real = clock;
        clock += offset;
        list.AddUser(std::make_shared<User>(name, "F", "L", type, UserStatus::kActive, "Old-Secret1", 0, Now(),
                                            std::nullopt, UserProperties{}, 0, Now(), 0));
        clock = real;
        Publish();
    }
    kesto::DateTime Now() const { return clock + offset; }

    kesto::DateTime& clock;
    kesto::DateTime offset = 0;
    std::optional<kesto::DateTime> siteAhead;
    LocalUserList list{nullptr};
    kesto::mesh::Store store;
};

using Site = std::array<std::unique_ptr<Instrument>, 3>;

// A site of three whose lists hold these users, each with the clock offset given.
Site MakeSite(kesto::DateTime& now, const std::vector<std::shared_ptr<User>>& users,
              const std::array<kesto::DateTime, 3>& offsets = {})
{
    Site site;
    for (std::size_t i = 0; i < site.size(); ++i) {
        site[i] = std::make_unique<Instrument>(now);
        site[i]->offset = offsets[i];
        for (const auto& user : users) {
            site[i]->list.AddUser(std::make_shared<User>(*user));
        }
        site[i]->Publish();
    }
    return site;
}

// The instruments named (by index) synchronise with each other until settled.
void Meet(Site& site, const std::vector<std::size_t>& members = {0, 1, 2})
{
    for (int round = 0; round < 2; ++round) {
        for (const std::size_t one : members) {
            for (const std::size_t other : members) {
                if (one != other) {
                    site[one]->Pull(*site[other]);
                }
            }
        }
    }
}

// Every instrument holds the same record of name, in its list and its store.
void ExpectAgreement(const Site& site, const std::string& name, const char* what)
{
    const std::string key = "local_user." + name;
    const std::string value = site[0]->store.Get(key).value;
    for (const auto& instrument : site) {
        EXPECT_EQ(instrument->store.Get(key).value, value) << name << ", " << what;
        ASSERT_TRUE(instrument->list.FindUser(name)) << name << ", " << what;
        EXPECT_EQ(UserDeserializer::CreateMeshEntry(instrument->list.FindUser(name))->value, value)
            << name << ", " << what;
        EXPECT_EQ(instrument->store.GetHash(), site[0]->store.GetHash()) << what;
    }
}

// Changes of one user made on different instruments before they meet: each
// group of fields (password, status, the rest) keeps its latest change, on
// every instrument, whatever order they meet in; a change made after seeing
// another wins over it even when the clocks are ten minutes apart.
TEST_F(LocalUserStoreTest, ChangesOfOneUserOnSeveralInstrumentsAllSurvive)
{
    const auto setPassword = [](User& user) { ASSERT_EQ(user.SetPassword("New-Secret1"), 0); };
    const auto block = [](User& user) { user.SetUserStatus(UserStatus::kBlocked); };
    const auto archive = [](User& user) { user.SetUserStatus(UserStatus::kArchived); };
    const auto rename = [](const char* name) { return [name](User& user) { user.SetFirstName(name); }; };
    const auto renameByEdit = [](User& user) {
        user.Modify("Edited", "L", UserType::kOperator, user.GetUserStatus(), 0, {}, {}, std::nullopt);
    };
    struct Step {
        int instrument;
        std::function<void(User&)> change;
        int pause;  // seconds before the next step
        bool meetFirst = false;  // all instruments meet before this change
    };
    struct Case {
        const char* what;
        std::array<kesto::DateTime, 3> offsets;
        std::vector<Step> steps;
        const char* firstName;
        UserStatus status;
        bool newPassword;
    };
    const Case cases[] = {
        {"archive on 3, password on 2, block on 1, apart",
         {0, 0, 0},
         {{2, archive, 2}, {1, setPassword, 2}, {0, block, 0}},
         "F",
         UserStatus::kBlocked,
         true},
        {"a block, then a password reset elsewhere", {0, 0, 0}, {{0, block, 2}, {1, setPassword, 0}}, "F",
         UserStatus::kBlocked, true},
        {"a block, then an edit of the names elsewhere that sends the status along", {0, 0, 0},
         {{0, block, 2}, {1, renameByEdit, 0}}, "Edited", UserStatus::kBlocked, false},
        {"one instrument ten minutes ahead, a later rename elsewhere", {0, 600, 0},
         {{1, rename("Ahead"), 60}, {0, rename("Later"), 0, true}}, "Later", UserStatus::kActive, false},
        {"one instrument ten minutes behind renames after the others", {0, -600, 0},
         {{0, rename("First"), 60}, {1, rename("Behind"), 0, true}}, "Behind", UserStatus::kActive, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const kesto::DateTime start = now;
        std::array<std::unique_ptr<Instrument>, 3> site;
        const auto base = std::make_shared<User>("lab", "F", "L", UserType::kOperator, UserStatus::kActive,
                                                 "Old-Secret1", 0, now, std::nullopt, UserProperties{}, 0, now, 0);
        for (std::size_t i = 0; i < site.size(); ++i) {
            site[i] = std::make_unique<Instrument>(now);
            site[i]->offset = c.offsets[i];
            site[i]->list.AddUser(std::make_shared<User>(*base));
            site[i]->Publish();
        }
        const auto meet = [&site](const std::vector<int>& order) {
            for (int round = 0; round < 2; ++round) {
                for (const int i : order) {
                    for (const int j : order) {
                        if (i != j) {
                            site[static_cast<std::size_t>(i)]->Pull(*site[static_cast<std::size_t>(j)]);
                        }
                    }
                }
            }
        };
        for (const Step& step : c.steps) {
            if (step.meetFirst) {
                meet({0, 1, 2});
            }
            site[static_cast<std::size_t>(step.instrument)]->Change(step.change);
            now += step.pause;
        }
        meet({2, 0, 1});
        const std::string value = site[0]->store.Get("local_user.lab").value;
        for (const auto& instrument : site) {
            EXPECT_EQ(instrument->store.Get("local_user.lab").value, value) << "the site does not agree";
            const auto lab = instrument->list.FindUser("lab");
            EXPECT_EQ(lab->GetFirstName(), c.firstName);
            EXPECT_EQ(lab->GetUserStatus(), c.status);
            EXPECT_EQ(UserDeserializer::CreateMeshEntry(lab)->value, value);
        }
        const auto lab = site[0]->list.FindUser("lab");
        EXPECT_EQ(lab->IsPasswordCorrect("New-Secret1"), c.newPassword);
        EXPECT_EQ(lab->IsPasswordCorrect("Old-Secret1"), !c.newPassword);
        now = start + 1000;
    }
}

// A list restored on one instrument of a site from its own export undoes
// nothing made since: users added elsewhere stay, a block, a new password and
// a deletion made later stay, and only what the site lacks (a user whose
// records it lost) comes back, on every instrument, the restoring one included.
TEST_F(LocalUserStoreTest, ARestoreInASiteKeepsEveryLaterChangeAndBringsBackOnlyWhatTheSiteLacks)
{
    const auto user = [this](const std::string& name, UserType type) {
        return std::make_shared<User>(name, "F", "L", type, UserStatus::kActive, "Old-Secret1", 0, now, std::nullopt,
                                      UserProperties{}, 0, now, 0);
    };
    Site site = MakeSite(now, {user("op2", UserType::kOperator), user("ua7", UserType::kUserAdmin),
                               user("gone", UserType::kOperator)});
    Meet(site);
    auto exported = std::make_shared<kesto::JsonFile>(nullptr);
    exported->GetJson() = site[0]->list.Serialize();
    exported->GetJson()["users"].append(UserDeserializer::UserToJson(user("returning", UserType::kOperator)));

    // After the export: on 2 an operator added, op2 blocked and gone deleted;
    // on 3 a user administrator added and ua7 given a new password.
    now += 10;
    site[1]->Add("new2", UserType::kOperator);
    site[1]->Change([](User& held) { held.SetUserStatus(UserStatus::kBlocked); }, "op2");
    site[1]->Change([](User& held) { held.MarkAsDeleted(); }, "gone");
    now += 10;
    site[2]->Add("ua8", UserType::kUserAdmin);
    site[2]->SetPassword("New-Secret7", "ua7");
    Meet(site);

    now += 10;
    LocalUserList::RestoreCounts counts;
    site[0]->list.MergeFromFile(exported, &counts);
    // op2, ua7 and gone changed since, "returning" lacked here.
    EXPECT_EQ(counts.taken, 1U);
    EXPECT_EQ(counts.kept, 3U);
    // At once, before it meets the others.
    EXPECT_EQ(site[0]->list.FindUser("op2")->GetUserStatus(), UserStatus::kBlocked);
    EXPECT_TRUE(site[0]->list.FindUser("ua7")->IsPasswordCorrect("New-Secret7"));
    // Looked up among live users: a second record beside the deletion marker
    // would bring the user back while the marker still reads as deleted.
    EXPECT_FALSE(site[0]->list.DoesUserExist("gone")) << "a user deleted since the export came back";
    site[0]->Publish();
    Meet(site);
    for (const char* name : {"op2", "ua7", "gone", "new2", "ua8", "returning"}) {
        ExpectAgreement(site, name, "after the restore");
    }
    for (const auto& instrument : site) {
        const LocalUserList& list = instrument->list;
        EXPECT_TRUE(list.DoesUserExist("new2"));
        EXPECT_TRUE(list.DoesUserExist("ua8"));
        EXPECT_EQ(list.FindUser("op2")->GetUserStatus(), UserStatus::kBlocked);
        EXPECT_TRUE(list.FindUser("gone")->IsDeleted());
        EXPECT_FALSE(list.DoesUserExist("gone"));
        EXPECT_EQ(list.Serialize()["users"].size(), 6U) << "one record per user, the deleted one's included";
        EXPECT_TRUE(list.FindUser("ua7")->IsPasswordCorrect("New-Secret7"));
        EXPECT_TRUE(list.DoesUserExist("returning"));
    }
}

// On an instrument whose users no site shares at the moment the export
// replaces the list: later changes made here are undone and users it lacks
// leave the list, and every record comes back with the change times it had.
TEST_F(LocalUserStoreTest, ARestoreOnAnInstrumentAloneReplacesTheList)
{
    LocalUserList list(nullptr);
    list.AddUser(std::make_shared<User>("lab", "F", "L", UserType::kOperator, UserStatus::kActive, "Old-Secret1", 0,
                                        now, std::nullopt, UserProperties{}, 0, now, 0));
    auto exported = std::make_shared<kesto::JsonFile>(nullptr);
    exported->GetJson() = list.Serialize();
    const User::ChangeTimes times = list.FindUser("lab")->GetChangeTimes();
    now += 10;
    list.FindUser("lab")->SetUserStatus(UserStatus::kBlocked);
    list.AddUser(std::make_shared<User>("late", "F", "L", UserType::kOperator, UserStatus::kActive, "Old-Secret1", 0,
                                        now, std::nullopt, UserProperties{}, 0, now, 0));
    now += 10;
    LocalUserList::RestoreCounts counts;
    list.RestoreFromFile(exported, &counts);
    EXPECT_EQ(list.FindUser("lab")->GetUserStatus(), UserStatus::kActive);
    EXPECT_EQ(list.FindUser("lab")->GetChangeTimes(), times);
    EXPECT_FALSE(list.FindUser("late"));
    EXPECT_EQ(counts.taken, 1U);
    EXPECT_EQ(counts.kept, 0U);
    EXPECT_EQ(LocalUserList::RestoreCountsText(counts), "1 record taken, 0 kept because they were newer");
}

// Synchronisation off on instrument 1, an older export restored there, then
// on again: alone, 1 holds the export; once it meets the site, a user added
// on 2 since the export, a block on 2 and a rename on 3 stay on all three, and
// so does a block made on 2 after the restore, also where 1's clock runs a
// year ahead.
TEST_F(LocalUserStoreTest, ARestoreWithTheMeshOffUndoesNothingMadeElsewhereOnceItMeetsTheSite)
{
    constexpr kesto::DateTime kYear = 365 * 24 * 3600;
    for (const kesto::DateTime ahead : {kesto::DateTime{0}, kYear}) {
        SCOPED_TRACE(ahead == 0 ? "clocks alike" : "1's clock a year ahead");
        const auto user = [this](const std::string& name) {
            return std::make_shared<User>(name, "F", "L", UserType::kOperator, UserStatus::kActive, "Old-Secret1", 0,
                                          now, std::nullopt, UserProperties{}, 0, now, 0);
        };
        Site site = MakeSite(now, {user("op2"), user("lab"), user("ua8")}, {ahead, 0, 0});
        Meet(site);
        auto exported = std::make_shared<kesto::JsonFile>(nullptr);
        exported->GetJson() = site[0]->list.Serialize();

        now += 10;
        site[1]->Add("new2", UserType::kOperator);
        site[1]->Change([](User& held) { held.SetUserStatus(UserStatus::kBlocked); }, "op2");
        site[2]->Change([](User& held) { ASSERT_EQ(held.SetFirstName("Renamed"), 0); }, "lab");
        Meet(site);

        // 1 leaves the mesh, restores the export with its own clock.
        now += 10;
        LocalUserList::RestoreCounts counts;
        // (The list has no file here: its write fails, what it holds stands.)
        site[0]->Change([&](User&) { site[0]->list.RestoreFromFile(exported, &counts); });
        EXPECT_EQ(counts.taken, 3U);
        EXPECT_FALSE(site[0]->list.DoesUserExist("new2")) << "alone, the export is the list";
        EXPECT_EQ(site[0]->list.FindUser("op2")->GetUserStatus(), UserStatus::kActive);
        EXPECT_EQ(site[0]->list.FindUser("lab")->GetFirstName(), "F");
        now += 10;
        site[1]->Change([](User& held) { held.SetUserStatus(UserStatus::kBlocked); }, "ua8");
        Meet(site, {1, 2});

        // On again.
        now += 10;
        Meet(site);
        for (const char* name : {"op2", "lab", "ua8", "new2"}) {
            ExpectAgreement(site, name, "after the restore");
        }
        for (const auto& instrument : site) {
            const LocalUserList& list = instrument->list;
            EXPECT_TRUE(list.DoesUserExist("new2"));
            EXPECT_EQ(list.FindUser("op2")->GetUserStatus(), UserStatus::kBlocked);
            EXPECT_EQ(list.FindUser("ua8")->GetUserStatus(), UserStatus::kBlocked);
            EXPECT_EQ(list.FindUser("lab")->GetFirstName(), "Renamed");
        }
        now += 1000;
    }
}

// A password's age counts from its date read on each instrument's clock,
// never from its arrival: set where the clock runs ten days behind, it does not
// expire early on the others (nor late, set ten days ahead); set with right
// clocks while an instrument was cut off, it is expired there, as everywhere,
// when it arrives 45 days later.
// What the instruments keep of it stays alike.
TEST_F(LocalUserStoreTest, APasswordsAgeCountsFromItsDateOnEachInstrumentsClock)
{
    constexpr kesto::DateTime kDay = 24 * 3600;
    constexpr kesto::DateTime kYear = 365 * kDay;
    constexpr kesto::DateTime kTenDays = 10 * kDay;
    struct Case {
        const char* what;
        std::array<kesto::DateTime, 3> offsets;
        bool measured;  // the instruments have heard each other
        unsigned int validityMonths;
        kesto::DateTime arrivesAfter;  // on instrument 3, cut off while it was set on 2
        bool expiredOnArrival;
    };
    const Case cases[] = {
        {"set ten days behind", {0, -kTenDays, 0}, true, 1, 60, false},
        {"set ten days behind, arriving 15 days later", {0, -kTenDays, 0}, true, 1, 15 * kDay, false},
        {"set with right clocks, arriving 45 days later", {0, 0, 0}, true, 1, 45 * kDay, true},
        {"set ten days ahead", {0, kTenDays, 0}, true, 1, 60, false},
        {"set a year behind where no member was heard", {0, -kYear, 0}, false, 6, 60, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kesto::testing::LogCapture log;
        const kesto::DateTime start = now;
        Site site = MakeSite(now,
                             {std::make_shared<User>("lab", "F", "L", UserType::kOperator, UserStatus::kActive,
                                                     "Old-Secret1", 0, now, c.validityMonths, UserProperties{}, 0,
                                                     now, 0)},
                             c.offsets);
        for (std::size_t i = 0; c.measured && i < site.size(); ++i) {
            // The median of this clock and the two others, as each hears them.
            std::array<kesto::DateTime, 3> aheads{};
            for (std::size_t j = 0; j < site.size(); ++j) {
                aheads[j] = c.offsets[j] - c.offsets[i];
            }
            std::sort(aheads.begin(), aheads.end());
            site[i]->siteAhead = aheads[1];
        }
        Meet(site);
        const auto expired = [this](const Instrument& instrument) {
            return *instrument.list.FindUser("lab")->GetPasswordExpirationDate() <= now + instrument.offset;
        };

        now += 60;
        const kesto::DateTime setAt = now;
        site[1]->SetPassword("New-Secret1");
        Meet(site, {0, 1});
        EXPECT_EQ(expired(*site[0]), !c.measured) << "on arrival at 1";
        EXPECT_FALSE(expired(*site[1]));
        now += c.arrivesAfter;
        Meet(site);
        ExpectAgreement(site, "lab", c.what);
        EXPECT_TRUE(site[2]->list.FindUser("lab")->IsPasswordCorrect("New-Secret1"));
        EXPECT_EQ(expired(*site[2]), c.expiredOnArrival) << "on arrival at 3";
        EXPECT_EQ(expired(*site[0]), c.expiredOnArrival);
        EXPECT_EQ(expired(*site[1]), c.expiredOnArrival && c.measured) << "where it was set";
        EXPECT_EQ(site[0]->store.Get("local_user.lab").value.find("password_age_from_date"), std::string::npos);
        if (c.measured && c.offsets[1] != 0) {
            for (const std::size_t other : {0U, 2U}) {
                EXPECT_EQ(site[other]->list.FindUser("lab")->GetPasswordAgeFrom(), setAt);
            }
            EXPECT_EQ(log.Count("A password of user lab from another instrument was set where the clock ran "), 2);
            // Kept in the instrument's own file.
            const auto reread =
                UserDeserializer::CreateUser(UserDeserializer::UserToJson(site[2]->list.FindUser("lab")));
            EXPECT_EQ(reread->GetPasswordExpirationDate(), site[2]->list.FindUser("lab")->GetPasswordExpirationDate());
        }
        // Past its validity from when it was set, it has expired everywhere.
        now = setAt + (c.validityMonths * 31 + 1) * kDay;
        for (const auto& instrument : site) {
            EXPECT_TRUE(expired(*instrument));
        }
        now = start + 1000;
    }
}

// Clocks claimed inside the measure's window (three addresses 399 days
// behind or ahead, heard by the setter only) move the setter's measure of the
// site's clock by half a year: a six-month password it sets stays valid on the
// others, its age moved by two weeks at most, and still expires within its
// months and those two weeks.
TEST_F(LocalUserStoreTest, ClaimedClocksMoveAPasswordsAgeByTwoWeeksAtMost)
{
    constexpr kesto::DateTime kDay = 24 * 3600;
    constexpr kesto::DateTime kMoved = 399 * kDay / 2;
    constexpr kesto::DateTime kMost = LocalUserList::kLongestShift;
    for (const kesto::DateTime claimed : {-kMoved, kMoved}) {
        SCOPED_TRACE(claimed < 0 ? "claimed behind" : "claimed ahead");
        const kesto::DateTime start = now;
        Site site = MakeSite(now, {std::make_shared<User>("lab", "F", "L", UserType::kOperator, UserStatus::kActive,
                                                          "Old-Secret1", 0, now, 6, UserProperties{}, 0, now, 0)});
        site[0]->siteAhead = claimed;
        site[1]->siteAhead = 0;
        site[2]->siteAhead = 0;
        Meet(site);
        now += 60;
        const kesto::DateTime setAt = now;
        site[0]->SetPassword("New-Secret1");
        Meet(site);
        for (const std::size_t other : {1U, 2U}) {
            const auto user = site[other]->list.FindUser("lab");
            ASSERT_TRUE(user->IsPasswordCorrect("New-Secret1"));
            EXPECT_EQ(user->GetPasswordAgeFrom(), claimed < 0 ? setAt - kMost : setAt);
            EXPECT_GT(*user->GetPasswordExpirationDate(), now + 150 * kDay) << "on instrument " << other + 1;
            EXPECT_LE(*user->GetPasswordExpirationDate(), setAt + (6 * 31) * kDay + kMost);
        }
        now = start + 1000;
    }
}

// A password set here, on every road, carries the site's clock as this
// instrument measures it at that moment, in its file and in what the site is
// sent; an edit that leaves the password alone keeps what it carries.
TEST_F(LocalUserStoreTest, APasswordSetHereCarriesTheSitesClockAsMeasuredHere)
{
    auto store = Start();
    std::optional<kesto::DateTime> ahead = 3600;
    store->SetSiteAhead([&ahead] { return ahead; });
    const auto carried = [&store] { return store->GetLocalUser("ua")->GetPasswordSiteAhead(); };
    ASSERT_EQ(Add(*store, "ua", UserType::kUserAdmin, "pw"), 0);
    EXPECT_EQ(carried(), 3600);
    ahead = -60;
    ASSERT_EQ(store->SetPassword("ua", "pw2"), 0);
    EXPECT_EQ(carried(), -60);
    ahead.reset();
    ASSERT_EQ(store->ModifyUser("ua", "F", "L", UserType::kUserAdmin, UserStatus::kActive, "pw3", 0, {}, {}), 0);
    EXPECT_FALSE(carried());
    ahead = 7;
    ASSERT_EQ(store->ModifyUser("ua", "G", "L", UserType::kUserAdmin, UserStatus::kActive, std::nullopt, 0, {}, {}),
              0);
    EXPECT_FALSE(carried());
    ASSERT_EQ(store->SetPassword("ua", "pw4"), 0);
    EXPECT_EQ(Start()->GetLocalUser("ua")->GetPasswordSiteAhead(), 7);
    EXPECT_NE(store->GetMeshEntries().front()->value.find("\"password_site_ahead\":7"), std::string::npos);
}

// A record written before the field groups had times of their own gives its
// one modification date to every group; the groups' times are written and
// read back, and one of the wrong type makes the record damage.
TEST_F(LocalUserStoreTest, ChangeTimesOfTheFieldGroupsAreKeptAndOldRecordsReadAsOneTime)
{
    Json::Value record;
    record["unique_name"] = "old";
    record["last_modification_date"] = Json::Int64(1234);
    const auto old = UserDeserializer::CreateUser(record);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->GetChangeTimes(), (User::ChangeTimes{1234, 1234, 1234}));

    old->SetChangeTimes({1234, 2000, 1500});
    const auto back = UserDeserializer::CreateUser(UserDeserializer::UserToJson(old));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetChangeTimes(), (User::ChangeTimes{1234, 2000, 1500}));
    EXPECT_EQ(back->GetLastModificationDate(), 2000);

    record["status_modification_date"] = "yesterday";
    EXPECT_FALSE(UserDeserializer::CreateUser(record));
}

TEST_F(LocalUserStoreTest, DamagedRecordsAreSkipped)
{
    dir.WriteFile("local-user-list.json", R"({"mode": "userless mode", "site_id": "s", "users": [
        {"unique_name": "a"},
        {"unique_name": ""},
        {"unique_name": "b", "allowed_models": -1},
        {"unique_name": "c", "properties": [["k", "v", "w"]]},
        {"unique_name": "d", "last_modification_date": "yesterday"},
        {"unique_name": "e", "hash_alg": "argon2id:ops=2:mem=99999999999"},
        {"unique_name": "f", "first_name": {"x": 1}},
        {"unique_name": "g", "properties": [["k", 1], ["k", "2"]]}]})");
    kesto::testing::LogCapture log;
    auto store = Start();
    std::vector<std::string> names;
    for (const auto& user : store->GetAllUsers()) {
        names.push_back(user->GetUniqueName());
    }
    EXPECT_THAT(names, ::testing::ElementsAre("a", "g"));
    EXPECT_TRUE(log.Contains("2/8 users deserialized successfully"));
    EXPECT_EQ(store->GetLocalUser("g")->GetProperty("k"), "2");
    EXPECT_FALSE(store->IsPasswordCorrect("a", ""));
}

// A list replaced by JSON of another shape, or with its mode word changed, is
// damage: the backup's users hold, and with the backup damaged as well nobody
// gets in. Never "userless".
TEST_F(LocalUserStoreTest, AListOfAnotherShapeOrAnUnknownModeNeverOpensTheInstrument)
{
    for (const auto& [text, mode] : {std::pair{"userless mode", true}, {"user management enabled", true},
                                     {"user management enabled ", false}, {"User management enabled", false},
                                     {"", false}}) {
        EXPECT_EQ(UserManagementModeFromString(text).has_value(), mode) << "'" << text << "'";
    }
    {
        auto store = Start();
        ASSERT_EQ(Add(*store, "boss", UserType::kSysAdmin, "Boss12345"), kesto::kNoError);
        store->SetUserManagementMode(UserManagementMode::kUserManagementEnabled);
    }
    const std::string good = dir.ReadFile("local-user-list.json");
    std::string oneCharacterOff = good;
    const auto word = oneCharacterOff.find("user management enabled");
    ASSERT_NE(word, std::string::npos);
    oneCharacterOff.insert(word + std::string("user management enabled").size(), " ");
    const auto openChecked = [this] {
        auto file = std::make_shared<kesto::JsonFile>(nullptr);
        file->SetShapeCheck(&LocalUserList::CheckShape);
        file->TryInitializationWith(dir / "local-user-list.json", true);
        file->SetWritableFile(dir / "local-user-list.json");
        return file;
    };
    for (const std::string& damage : {std::string("[]"), std::string("42"), std::string(R"("x")"), std::string("{}"),
                                      std::string(R"({"users": 5})"),
                                      std::string(R"({"mode": "userless mode"})"), oneCharacterOff}) {
        SCOPED_TRACE(damage.substr(0, 40));
        dir.WriteFile("local-user-list.json", damage);
        dir.WriteFile("local-user-list.json.-1", good);
        {
            LocalUserStore store(openChecked(), Repository(), {});
            EXPECT_EQ(store.GetUserManagementMode(), UserManagementMode::kUserManagementEnabled);
            EXPECT_TRUE(store.DoesUserExist("boss"));
        }
        dir.WriteFile("local-user-list.json.-1", damage);
        LocalUserStore store(openChecked(), Repository(), {});
        EXPECT_EQ(store.GetUserManagementMode(), UserManagementMode::kUserManagementEnabled);
        EXPECT_TRUE(store.GetAllUsers().empty());
        EXPECT_EQ(dir.ReadFile("local-user-list.json.-1"), damage) << "the damaged backup is kept as found";
    }
}

TEST_F(LocalUserStoreTest, OldHashesLogInAndAreRenewed)
{
    // A record as older software wrote it: BLAKE2b-256 of salt and password.
    const std::string salt = "abc";
    const std::string input = salt + "old-secret";
    kesto::Binary hash(32);
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                       nullptr, 0);
    Json::Value user;
    user["unique_name"] = "veteran";
    user["first_name"] = "V";
    user["last_name"] = "W";
    user["user_type"] = "SysAdmin";
    user["user_status"] = "active";
    user["password_hash"] = kesto::BinaryToHexString(hash);
    user["salt"] = salt;
    user["last_password_change_date"] = Json::Int64(1000);
    // Received from an instrument whose clock was far behind: its age counts
    // from its arrival, and the renewed hash keeps that.
    user["password_validity_months"] = 6;
    user["password_age_from_date"] = Json::Int64(2000);
    Json::Value document;
    document["mode"] = "user management enabled";
    document["site_id"] = "";
    document["users"].append(user);
    dir.WriteFile("local-user-list.json", document.toStyledString());

    auto store = Start();
    EXPECT_FALSE(store->IsPasswordCorrect("veteran", "wrong"));
    EXPECT_TRUE(store->GetLocalUser("veteran")->NeedsRehash());
    EXPECT_TRUE(store->IsPasswordCorrect("veteran", "old-secret"));
    const auto written = ReadJson("local-user-list.json")["users"][0];
    EXPECT_EQ(written["hash_alg"].asString(), PasswordHashAlgorithm::Default());
    EXPECT_EQ(written["salt"].asString().size(), 16U);
    EXPECT_NE(written["password_hash"].asString(), kesto::BinaryToHexString(hash));
    EXPECT_EQ(written["last_password_change_date"].asInt64(), 1000);
    EXPECT_EQ(written["password_age_from_date"].asInt64(), 2000);
    EXPECT_EQ(store->GetLocalUser("veteran")->GetPasswordExpirationDate(), kesto::AddMonths(2000, 6));

    auto restarted = Start();
    EXPECT_FALSE(restarted->GetLocalUser("veteran")->NeedsRehash());
    EXPECT_TRUE(restarted->IsPasswordCorrect("veteran", "old-secret"));
    EXPECT_FALSE(restarted->IsPasswordCorrect("veteran", "wrong"));
}

TEST_F(LocalUserStoreTest, OverlongPasswordsAndBrokenPatternsAreRefused)
{
    auto store = Start();
    const std::string huge(100'000, 'A');
    EXPECT_EQ(Add(*store, "big", UserType::kUserAdmin, huge), 10533);
    EXPECT_EQ(Add(*store, "bigop", UserType::kOperator, huge + "1"), 10533);
    EXPECT_EQ(Add(*store, "edge", UserType::kUserAdmin, std::string(kMaxPasswordLength, 'a')), 0);
    EXPECT_FALSE(store->IsPasswordCorrect("edge", huge));

    kesto::testing::LogCapture log;
    SetPasswordPatterns(".*", "([a-z]", ".*");
    EXPECT_EQ(log.Count("Invalid medium password pattern"), 1);
    EXPECT_FALSE(MatchesMediumPasswordPolicy("anything"));
    SetIntSetting("AdminPasswordPolicy", 2);
    EXPECT_EQ(Add(*store, "m", UserType::kUserAdmin, "abc"), 10533);
    EXPECT_TRUE(MatchesEasyPasswordPolicy("abc"));
}

TEST_F(LocalUserStoreTest, FailedWriteLeavesMemoryAndFileAsTheyWere)
{
    auto file = OpenListFile();
    auto store = std::make_shared<LocalUserStore>(file, Repository(), [this] { ++changes; });
    ASSERT_EQ(Add(*store, "kept", UserType::kUserAdmin, "pw"), 0);
    const std::string before = dir.ReadFile("local-user-list.json");
    // The directory of the new file is a plain file: no write can succeed, not even as root.
    dir.WriteFile("blocker", "");
    file->SetWritableFile(dir / "blocker/local-user-list.json");
    changes = 0;
    EXPECT_EQ(Add(*store, "new", UserType::kUserAdmin, "pw"), LocalUserStore::kWriteFailed);
    EXPECT_FALSE(store->DoesUserExist("new"));
    EXPECT_EQ(store->BlockUser("kept"), LocalUserStore::kWriteFailed);
    EXPECT_FALSE(store->IsUserBlocked("kept"));
    EXPECT_EQ(store->RemoveUser("kept"), LocalUserStore::kWriteFailed);
    EXPECT_TRUE(store->DoesUserExist("kept"));
    EXPECT_FALSE(store->SetUserManagementMode(UserManagementMode::kUserManagementEnabled));
    EXPECT_EQ(store->GetUserManagementMode(), UserManagementMode::kUserless);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(dir.ReadFile("local-user-list.json"), before);
    // Failed logins still count, so a list that cannot be written never stops blocking.
    EXPECT_TRUE(store->IncrementFailedLoginAttempt("kept"));
    EXPECT_EQ(store->GetFailedLoginAttempts("kept"), 1U);
}

}  // namespace
}  // namespace korvan::user
