#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/testing/LogCapture.h"
#include "korvan-logic/mesh-lib/MeshDto.h"
#include "korvan-logic/mesh-lib/Store.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/MemoryJsonFile.h"
#include "korvan-logic/user/MeshSyncController.h"
#include "korvan-logic/user/UserDeserializer.h"
#include "korvan-logic/user/UserManager.h"
#include "UserRoomsTestSupport.h"
#include "UserTestSupport.h"
#include "user/UserAdministration.h"

namespace korvan::user {
namespace {

using kesto::UserStatus;
using kesto::UserType;

// One store shared by several instruments; a pass runs every instrument's
// callbacks on the mesh's own thread, as the real mesh does.
class SharedStore {
public:
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<kesto::mesh::MeshEntry>> entries;
};

class FakeMesh : public kesto::mesh::IMeshService {
public:
    explicit FakeMesh(std::shared_ptr<SharedStore> store) : store_(std::move(store)) {}
    ~FakeMesh() override { Join(); }
    void Start() override { ++starts; }
    void Stop() override { ++stops; }
    std::string GetSiteId() override { return siteId; }
    void SetSiteId(const std::string& id) override { siteId = id; }
    void AddSyncCallback(sigc::slot<void()> callback) override { callbacks_.push_back(std::move(callback)); }
    bool SetEntry(std::shared_ptr<kesto::mesh::MeshEntry> entry) override
    {
        ++offered;
        const std::lock_guard<std::mutex> lock(store_->mutex);
        if (filledMeanwhile || (full && store_->entries.count(entry->key) == 0)) {
            return false;
        }
        store_->entries[entry->key] = std::make_shared<kesto::mesh::MeshEntry>(*entry);
        return true;
    }
    bool CanTake(const kesto::mesh::MeshEntry& entry) override
    {
        const std::lock_guard<std::mutex> lock(store_->mutex);
        return !full || store_->entries.count(entry.key) != 0;
    }
    // A full store takes no new key; a change of a key it holds still fits.
    std::atomic<bool> full{false};
    // Filled by the site between a route's check and the change: takes nothing.
    std::atomic<bool> filledMeanwhile{false};
    // Entries given to the store, taken or not.
    std::atomic<int> offered{0};
    void ClearStore() override
    {
        const std::lock_guard<std::mutex> lock(store_->mutex);
        store_->entries.clear();
    }
    std::string GetStoreHash() override
    {
        const std::lock_guard<std::mutex> lock(store_->mutex);
        // A store that fills or frees changes.
        std::string all = filledMeanwhile ? "filled\n" : "";
        for (const auto& [key, entry] : store_->entries) {
            all += key + '\n' + entry->value + '\n';
        }
        return all;
    }
    std::vector<std::shared_ptr<kesto::mesh::MeshEntry>> GetEntries() override
    {
        const std::lock_guard<std::mutex> lock(store_->mutex);
        std::vector<std::shared_ptr<kesto::mesh::MeshEntry>> all;
        for (const auto& [key, entry] : store_->entries) {
            all.push_back(std::make_shared<kesto::mesh::MeshEntry>(*entry));
        }
        return all;
    }
    // Starts a pass on the mesh thread.
    void BeginPass()
    {
        Join();
        done_ = false;
        thread_ = std::thread([this] {
            for (auto& callback : callbacks_) {
                callback();
            }
            done_ = true;
        });
    }
    bool PassDone() const { return done_; }
    void Join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // A pass with the main loop running until the mesh thread is through.
    void Pass()
    {
        BeginPass();
        while (!done_) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::yield();
        }
        Join();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    std::string siteId;
    int starts = 0;
    int stops = 0;

private:
    std::shared_ptr<SharedStore> store_;
    std::vector<sigc::slot<void()>> callbacks_;
    std::thread thread_;
    std::atomic<bool> done_{true};
};

// An instrument's own mesh store, the real one, that takes a peer's store
// through the text of its answer, as the network carries it.
class StoreMesh : public FakeMesh {
public:
    explicit StoreMesh(kesto::mesh::Store::Clock clock) : FakeMesh(std::make_shared<SharedStore>()), store(clock) {}
    bool SetEntry(std::shared_ptr<kesto::mesh::MeshEntry> entry) override
    {
        return store.Set(entry->key, entry->value, entry->modificationTime);
    }
    bool CanTake(const kesto::mesh::MeshEntry& entry) override
    {
        return store.CanTake(entry.key, entry.value, entry.modificationTime);
    }
    void ClearStore() override { store.Clear(); }
    std::string GetStoreHash() override { return store.GetHash(); }
    std::vector<std::shared_ptr<kesto::mesh::MeshEntry>> GetEntries() override
    {
        std::vector<std::shared_ptr<kesto::mesh::MeshEntry>> all;
        for (const auto& element : store.GetAllElements()) {
            all.push_back(
                std::make_shared<kesto::mesh::MeshEntry>(element.key, element.value, element.modificationTime));
        }
        return all;
    }
    void SetValueMerge(const std::string& prefix,
                       std::function<std::optional<std::string>(const std::string&, const std::string&,
                                                                const std::string&)>
                           merge) override
    {
        store.SetValueMerge(prefix, std::move(merge));
    }
    void SetEntryRoom(const std::string& prefix,
                      std::function<std::size_t(const std::string&, const std::string&)> room) override
    {
        store.SetEntryRoom(prefix, std::move(room));
    }
    void SetEntryOrder(const std::string& prefix,
                       std::function<std::int64_t(const std::string&, const std::string&)> order) override
    {
        store.SetEntryOrder(prefix, std::move(order));
    }
    // Merges the peer's answer as this instrument reads it, then passes.
    void Pull(StoreMesh& peer, kesto::DateTime now)
    {
        const auto elements = peer.store.GetAllElements();
        auto dto = kesto::mesh::StoreElementsDto::FromStoreElements(
            elements, kesto::mesh::StoreElementsDto::ReferenceTime(elements, now));
        const std::string text = kesto::mesh::StoreAnswerText(dto);
        EXPECT_LE(text.size(), peer.store.AnswerBytes());
        const auto read = kesto::mesh::ReadStoreAnswer(text);
        ASSERT_TRUE(read.elements) << read.error;
        const auto merged = store.Merge(*read.elements);
        EXPECT_FALSE(merged.tooLarge) << "the peer's store is refused whole: the site is split";
        Pass();
    }

    kesto::mesh::Store store;
};

class UserAdministrationTest : public testing::UserFixture {
protected:
    struct Instrument {
        std::shared_ptr<FakeMesh> mesh;
        std::shared_ptr<LoginService> login = std::make_shared<LoginService>();
        std::shared_ptr<report::RecordingAudittrailWriter> audit = std::make_shared<report::RecordingAudittrailWriter>();
        std::shared_ptr<UserManager> users;
        int Count(const std::string& message) const
        {
            int count = 0;
            for (const auto& entry : audit->Entries()) {
                count += entry.message == message ? 1 : 0;
            }
            return count;
        }
    };

    void SetUp() override
    {
        UserFixture::SetUp();
        config["UserManager"]["AllowServiceEngineerTokenCreationForUserAdmin"] = true;
    }
    Instrument Make(const std::string& listName) { return Make(OpenListFile(listName)); }
    Instrument Make(std::shared_ptr<kesto::IJsonFile> list, std::shared_ptr<FakeMesh> mesh = nullptr)
    {
        Instrument instrument;
        instrument.mesh = mesh ? std::move(mesh) : std::make_shared<FakeMesh>(shared);
        instrument.users = std::make_shared<UserManager>(
            nullptr, std::move(list), nullptr, instrument.audit, nullptr, Repository(),
            std::make_shared<settings::configuration::UserManager>(config, "", "UserManager"), mainloop);
        instrument.users->Initialize(instrument.mesh);
        instrument.users->SetLoginService(instrument.login);
        return instrument;
    }
    static std::vector<SiteUserData> FirstUsers()
    {
        return {{"sa", "Sam", "Sys", "sa-pass", UserType::kSysAdmin, 0},
                {"ua1", "Ulla", "One", "ua1-pass", UserType::kUserAdmin, 0},
                {"ua2", "Uwe", "Two", "ua2-pass", UserType::kUserAdmin, 0}};
    }
    static SessionId LogInWeb(Instrument& instrument, const std::string& name, const std::string& password)
    {
        SessionId session = 0;
        EXPECT_EQ(instrument.users->OpenLoginSession(&session, name), 0);
        EXPECT_EQ(instrument.users->LogIn(session, password), 0);
        return session;
    }
    // A change counts once it is accepted.
    void EnableMeshSynchronization(bool on = true)
    {
        auto* setting =
            Repository()->FindSetting<kesto::SettingsValue<kesto::MeshSynchronization>>("MeshSynchronization");
        setting->SetValue(kesto::MeshSynchronization{on});
        setting->AcceptChange("sa");
    }

    // A founds a site, B joins it with A's list, and both share their users.
    void MakeSiteOfTwo(Instrument& a, Instrument& b)
    {
        a = Make("a.json");
        b = Make("b.json");
        ASSERT_EQ(a.users->InitializeNewSite(FirstUsers()), 0);
        auto aList = std::make_shared<kesto::JsonFile>(nullptr);
        aList->TryInitializationWith(dir / "a.json", true);
        ASSERT_EQ(b.users->JoinExistingSiteWithLocalUserList(0, aList), 0);
        EnableMeshSynchronization();
        a.users->UpdateMeshSynchronizationSettings();
        b.users->UpdateMeshSynchronizationSettings();
    }

    // An instrument with a mesh store of its own; a site of them (the first
    // founds it, the others join with its list) shares its users.
    Instrument MakeOnOwnStore(const std::string& listName)
    {
        return Make(OpenListFile(listName), std::make_shared<StoreMesh>([this] { return now; }));
    }
    static StoreMesh& MeshOf(Instrument& instrument) { return static_cast<StoreMesh&>(*instrument.mesh); }
    void MakeSite(std::vector<Instrument*> site, const std::string& firstList = "a.json")
    {
        ASSERT_EQ(site[0]->users->InitializeNewSite(FirstUsers()), 0);
        for (std::size_t i = 1; i < site.size(); ++i) {
            auto list = std::make_shared<kesto::JsonFile>(nullptr);
            list->TryInitializationWith(dir / firstList, true);
            ASSERT_EQ(site[i]->users->JoinExistingSiteWithLocalUserList(0, list), 0);
        }
        EnableMeshSynchronization();
        for (auto* instrument : site) {
            instrument->users->UpdateMeshSynchronizationSettings();
        }
    }

    Json::Value config;
    std::shared_ptr<SharedStore> shared = std::make_shared<SharedStore>();
};

TEST_F(UserAdministrationTest, NewSiteNeedsItsAdministratorsAndTheRight)
{
    auto a = Make("a.json");
    auto few = FirstUsers();
    few.pop_back();
    EXPECT_EQ(a.users->InitializeNewSite(few), 10521);
    EXPECT_EQ(a.users->GetUserManagementMode(), UserManagementMode::kUserless);
    ASSERT_EQ(a.users->InitializeNewSite(FirstUsers()), 0);
    EXPECT_EQ(a.users->GetUserManagementMode(), UserManagementMode::kUserManagementEnabled);
    const auto site = a.users->GetSiteId();
    EXPECT_EQ(site.size(), 44U);
    EXPECT_EQ(site.back(), '=');
    EXPECT_EQ(a.mesh->siteId, site);
    const auto file = ReadJson("a.json");
    EXPECT_EQ(file["mode"].asString(), "user management enabled");
    ASSERT_EQ(file["users"].size(), 3U);
    for (const auto& user : file["users"]) {
        EXPECT_EQ(user["user_status"].asString(), "active");
    }

    // With users, only a logged-in system administrator sets up a site.
    EXPECT_EQ(a.users->InitializeNewSite(FirstUsers()), 10185);
    LogInWeb(a, "ua1", "ua1-pass");
    EXPECT_EQ(a.users->InitializeNewSite(FirstUsers()), 10427);
    EXPECT_EQ(a.users->GetSiteId(), site);
}

// The rule of two user administrators counts people: one named twice is
// refused before anything changes, and a site that cannot be written in full
// leaves the earlier list in place.
TEST_F(UserAdministrationTest, NewSiteIsSetUpInFullOrNotAtAll)
{
    auto a = Make("a.json");
    auto twice = FirstUsers();
    twice[2].uniqueName = "ua1";
    EXPECT_EQ(a.users->InitializeNewSite(twice), 10401);
    EXPECT_EQ(a.users->GetUserManagementMode(), UserManagementMode::kUserless);
    EXPECT_FALSE(a.users->DoesUserExist("ua1"));

    ASSERT_EQ(a.users->InitializeNewSite(FirstUsers()), 0);
    const auto site = a.users->GetSiteId();
    const std::string list = dir.ReadFile("a.json");
    LogInWeb(a, "sa", "sa-pass");
    // The list file cannot be replaced: every write of the new site fails.
    std::filesystem::remove(dir / "a.json");
    std::filesystem::create_directory(dir / "a.json");
    const std::vector<SiteUserData> others{{"sb", "Sara", "Sys", "sb-pass", UserType::kSysAdmin, 0},
                                           {"ub1", "Udo", "One", "ub1-pass", UserType::kUserAdmin, 0},
                                           {"ub2", "Ute", "Two", "ub2-pass", UserType::kUserAdmin, 0}};
    EXPECT_NE(a.users->InitializeNewSite(others), 0);
    std::filesystem::remove(dir / "a.json");
    EXPECT_EQ(a.users->GetUserManagementMode(), UserManagementMode::kUserManagementEnabled);
    EXPECT_EQ(a.users->GetSiteId(), site);
    for (const char* name : {"sa", "ua1", "ua2"}) {
        EXPECT_TRUE(a.users->DoesUserExist(name)) << name;
    }
    EXPECT_FALSE(a.users->DoesUserExist("sb"));
    LogInWeb(a, "ua2", "ua2-pass");
}

// A list that cannot be written while it holds a given user (the medium
// fails just then); every other write succeeds.
class ListRefusing : public MemoryJsonFile {
public:
    explicit ListRefusing(std::string name) : name_(std::move(name)) {}
    bool Write() override { return GetJson().toStyledString().find('"' + name_ + '"') == std::string::npos; }

private:
    std::string name_;
};

// A new site set up half way on a member of a site: synchronisation is
// switched off only once the main loop runs again, so the administrator added
// before the failure went into the mesh store. The list put back is the old
// site's, and so is the store: when synchronisation is on again, the half-made
// site's administrator neither comes into the list nor is in the store for
// the old site to fetch.
TEST_F(UserAdministrationTest, ANewSiteSetUpHalfWayLeavesNothingInTheSiteItFellBackTo)
{
    auto a = Make(std::make_shared<ListRefusing>("ub1"));
    ASSERT_EQ(a.users->InitializeNewSite(FirstUsers()), 0);
    EnableMeshSynchronization();
    a.users->UpdateMeshSynchronizationSettings();
    const auto site = a.users->GetSiteId();
    LogInWeb(a, "sa", "sa-pass");
    const std::vector<SiteUserData> others{{"sb", "Sara", "Sys", "sb-pass", UserType::kSysAdmin, 0},
                                           {"ub1", "Udo", "One", "ub1-pass", UserType::kUserAdmin, 0},
                                           {"ub2", "Ute", "Two", "ub2-pass", UserType::kUserAdmin, 0}};
    EXPECT_NE(a.users->InitializeNewSite(others), 0);
    ASSERT_EQ(a.users->GetSiteId(), site);
    EnableMeshSynchronization();
    a.users->UpdateMeshSynchronizationSettings();
    a.mesh->Pass();
    EXPECT_FALSE(a.users->DoesUserExist("sb"));
    EXPECT_EQ(shared->entries.count(std::string(UserDeserializer::kMeshKeyPrefix) + "sb"), 0U);
    for (const char* name : {"sa", "ua1", "ua2"}) {
        EXPECT_TRUE(a.users->DoesUserExist(name)) << name;
        EXPECT_EQ(shared->entries.count(std::string(UserDeserializer::kMeshKeyPrefix) + name), 1U) << name;
    }
}

// A site whose list cannot be written here is not joined: the instrument
// keeps its own list and site, and the join says it failed.
TEST_F(UserAdministrationTest, ASiteWhoseListCannotBeWrittenIsNotJoined)
{
    auto a = Make("a.json");
    ASSERT_EQ(a.users->InitializeNewSite({{"sb", "Sara", "Sys", "sb-pass", UserType::kSysAdmin, 0},
                                          {"ub1", "Udo", "One", "ub1-pass", UserType::kUserAdmin, 0},
                                          {"ub2", "Ute", "Two", "ub2-pass", UserType::kUserAdmin, 0}}),
              0);
    auto joined = std::make_shared<kesto::JsonFile>(nullptr);
    joined->TryInitializationWith(dir / "a.json", true);
    auto b = Make(std::make_shared<ListRefusing>("ub1"));
    ASSERT_EQ(b.users->InitializeNewSite(FirstUsers()), 0);
    const auto site = b.users->GetSiteId();
    EXPECT_EQ(b.users->JoinExistingSiteWithLocalUserList(LogInWeb(b, "sa", "sa-pass"), joined),
              LocalUserStore::kWriteFailed);
    EXPECT_EQ(b.users->GetSiteId(), site);
    EXPECT_EQ(b.users->GetUserManagementMode(), UserManagementMode::kUserManagementEnabled);
    EXPECT_FALSE(b.users->DoesUserExist("sb"));
    for (const char* name : {"sa", "ua1", "ua2"}) {
        EXPECT_TRUE(b.users->DoesUserExist(name)) << name;
    }
    LogInWeb(b, "ua2", "ua2-pass");
}

TEST_F(UserAdministrationTest, AdministrationCalls)
{
    auto a = Make("a.json");
    ASSERT_EQ(a.users->InitializeNewSite(FirstUsers()), 0);
    const SessionId admin = LogInWeb(a, "ua1", "ua1-pass");
    ASSERT_EQ(a.users->AddNewUserToLocalUserList(admin, "op", "Otto", "Op", UserType::kOperator, UserStatus::kActive,
                                                 "op-pass", 2, std::nullopt, {}),
              0);
    EXPECT_EQ(a.Count("New user was added to user list"), 1);
    // A refused add's row says why, not only the code.
    EXPECT_EQ(a.users->AddNewUserToLocalUserList(admin, "op", "Otto", "Op", UserType::kOperator, UserStatus::kActive,
                                                 "op-pass", 2, std::nullopt, {}),
              LocalUserStore::kUserExists);
    EXPECT_EQ(a.Count("[W-10401] This user already exists"), 1);
    EXPECT_EQ(a.Count("10401"), 0);
    EXPECT_EQ(a.users->AddNewUserToLocalUserList(admin, "se", "S", "E", UserType::kServiceEngineer,
                                                 UserStatus::kActive, "pw", 2, std::nullopt, {}),
              10696);
    EXPECT_EQ(a.Count(kesto::GetErrorCodeLabelAndMessage(static_cast<kesto::ErrorCode>(10696))), 1);
    EXPECT_EQ(a.users->BlockUser(admin, "op"), 0);
    EXPECT_EQ(a.Count("User got blocked"), 1);
    EXPECT_EQ(a.users->BlockUser(admin, "op"), 0);
    EXPECT_EQ(a.Count("User got blocked"), 1) << "already blocked: no entry";
    ASSERT_EQ(a.users->ModifyLocalUser(admin, "ua2", "Uwe", "Two", UserType::kUserAdmin, UserStatus::kArchived, 2,
                                       std::nullopt, {}, std::nullopt),
              0);
    const auto rows = a.audit->Entries().size();
    EXPECT_EQ(a.users->BlockUser(admin, "ua2"), 10692);
    EXPECT_EQ(a.audit->Entries().size(), rows);
    EXPECT_EQ(a.users->SetPassword(admin, "op", "new-op-pass"), 0);
    EXPECT_EQ(a.Count("Password of another user was set"), 1);
    for (const auto& entry : a.audit->Entries()) {
        EXPECT_EQ(entry.message.find("new-op-pass"), std::string::npos);
        EXPECT_EQ(entry.parameter.find("new-op-pass"), std::string::npos);
    }
    EXPECT_EQ(a.users->CreateNewToken(admin, "tok", "T", "K", UserType::kServiceEngineer, 2, 0, now + 100, "pw").first,
              10382)
        << "no ServicePrivateKey";
    EXPECT_EQ(a.users->CreateNewToken(admin, "tok", "T", "K", UserType::kOperator, 2, 0, now + 100, "pw").first, 10696);
    EXPECT_EQ(a.users->GetTokenData(admin, "nobody").first, 10940);
    SessionId stranger = 0;
    ASSERT_EQ(a.users->OpenLoginSession(&stranger, "ua2"), 10692) << "archived";
    EXPECT_EQ(a.users->GetTokenData(12345, "tok").first, 10427);

    const auto before = a.audit->Entries().size();
    a.users->SetUserManagementMode(UserManagementMode::kUserManagementEnabled, false, false);
    EXPECT_EQ(a.audit->Entries().size(), before + 1) << "only the logout";
    EXPECT_EQ(a.Count("Logged out"), 1);
    EXPECT_FALSE(a.users->IsLoggedIn(admin));
}

TEST_F(UserAdministrationTest, RestoreKeepsTheSiteAndTheLogin)
{
    auto a = Make("a.json");
    ASSERT_EQ(a.users->InitializeNewSite(FirstUsers()), 0);
    const SessionId admin = LogInWeb(a, "ua1", "ua1-pass");
    dir.WriteFile("foreign.json", R"({"mode": "user management enabled", "site_id": "other", "users": []})");
    auto foreign = std::make_shared<kesto::JsonFile>(nullptr);
    foreign->TryInitializationWith(dir / "foreign.json", true);
    EXPECT_EQ(a.users->RestoreLocalUserList(admin, foreign), 10143);

    auto backup = std::make_shared<kesto::JsonFile>(nullptr);
    backup->TryInitializationWith(dir / "a.json", true);
    ASSERT_EQ(a.users->AddNewUserToLocalUserList(admin, "late", "L", "A", UserType::kOperator, UserStatus::kActive,
                                                 "pw", 2, std::nullopt, {}),
              0);
    EXPECT_EQ(a.users->RestoreLocalUserList(admin, backup), 0);
    EXPECT_TRUE(a.users->IsLoggedIn(admin));
    EXPECT_FALSE(a.users->DoesUserExist("late"));
    EXPECT_EQ(a.Count("Local user list restored"), 1);
}

// In a site a restore undoes nothing made since: a user added after the
// export stays on both instruments, and a user the site lacks comes back and
// reaches the other instrument at its next pass.
TEST_F(UserAdministrationTest, ARestoreInASiteUndoesNothingMadeSince)
{
    auto a = Make("a.json");
    auto b = Make("b.json");
    ASSERT_EQ(a.users->InitializeNewSite(FirstUsers()), 0);
    auto backup = std::make_shared<kesto::JsonFile>(nullptr);
    backup->TryInitializationWith(dir / "a.json", true);
    ASSERT_EQ(b.users->JoinExistingSiteWithLocalUserList(0, backup), 0);
    EnableMeshSynchronization();
    a.users->UpdateMeshSynchronizationSettings();
    b.users->UpdateMeshSynchronizationSettings();
    const SessionId admin = LogInWeb(a, "ua1", "ua1-pass");
    ASSERT_EQ(a.users->AddNewUserToLocalUserList(admin, "late", "L", "A", UserType::kOperator, UserStatus::kActive,
                                                 "pw", 2, std::nullopt, {}),
              0);
    b.mesh->Pass();
    ASSERT_TRUE(b.users->DoesUserExist("late"));

    now += 60;
    Json::Value returning = backup->GetJson()["users"][0];
    returning["unique_name"] = "returning";
    backup->GetJson()["users"].append(returning);
    ASSERT_EQ(a.users->RestoreLocalUserList(admin, backup), 0);
    b.mesh->Pass();
    for (auto* users : {a.users.get(), b.users.get()}) {
        EXPECT_TRUE(users->DoesUserExist("late"));
        EXPECT_TRUE(users->DoesUserExist("returning"));
    }
    EXPECT_EQ(a.Count("Local user list restored"), 1);
    // The row says what the restore did: it took the user the site lacked.
    EXPECT_EQ(a.audit->Entries().back().parameter.rfind("1 record taken, ", 0), 0U)
        << a.audit->Entries().back().parameter;
}

TEST_F(UserAdministrationTest, UsersTravelOverTheMeshAndNewerChangesWin)
{
    auto a = Make("a.json");
    auto b = Make("b.json");
    ASSERT_EQ(a.users->InitializeNewSite(FirstUsers()), 0);
    auto aList = std::make_shared<kesto::JsonFile>(nullptr);
    aList->TryInitializationWith(dir / "a.json", true);
    ASSERT_EQ(b.users->JoinExistingSiteWithLocalUserList(0, aList), 0);
    EXPECT_EQ(b.users->GetSiteId(), a.users->GetSiteId());
    EnableMeshSynchronization();
    a.users->UpdateMeshSynchronizationSettings();
    b.users->UpdateMeshSynchronizationSettings();
    EXPECT_EQ(a.mesh->starts, 1);

    const SessionId admin = LogInWeb(a, "ua1", "ua1-pass");
    ASSERT_EQ(a.users->AddNewUserToLocalUserList(admin, "op", "Otto", "Op", UserType::kOperator, UserStatus::kActive,
                                                 "op-pass", 2, std::nullopt, {}),
              0);
    b.mesh->Pass();
    ASSERT_TRUE(b.users->DoesUserExist("op"));
    EXPECT_TRUE(b.users->IsPasswordCorrect("op", "op-pass"));

    // B still holds the older copy of op when A blocks it; B's next publication
    // puts that older copy into the store.
    now += 60;
    ASSERT_EQ(a.users->BlockUser(admin, "op"), 0);
    b.users->GetLocalUserStore()->IncrementFailedLoginAttempt("ua2");
    a.mesh->Pass();
    EXPECT_TRUE(a.users->IsUserBlocked("op"));

    // Damaged and foreign entries: skipped with a log line, the rest applied.
    auto good = UserDeserializer::CreateMeshEntry(std::make_shared<User>(
        "fresh", "F", "R", UserType::kUserAdmin, UserStatus::kActive, "pw", 2, now, std::nullopt, UserProperties{}, 0,
        now, 0));
    b.mesh->SetEntry(good);
    b.mesh->SetEntry(std::make_shared<kesto::mesh::MeshEntry>(
        "local_user.bad", R"({"unique_name": "bad", "allowed_models": "many"})", now));
    b.mesh->SetEntry(std::make_shared<kesto::mesh::MeshEntry>("settings.x", good->value, now));
    b.mesh->SetEntry(std::make_shared<kesto::mesh::MeshEntry>("Local_user.y", good->value, now));
    kesto::testing::LogCapture log;
    a.mesh->Pass();
    EXPECT_TRUE(log.Contains("Failed to deserialize user: invalid value in user bad"));
    EXPECT_TRUE(a.users->DoesUserExist("fresh"));
    EXPECT_FALSE(a.users->DoesUserExist("bad"));
    EXPECT_EQ(a.users->GetLocalUserStore()->GetList()->GetUsers().size(), 5U) << "sa, ua1, ua2, op, fresh";
}

// A pass that finds the store as the main loop last took it hands nothing
// over; one after a change hands it over once.
TEST_F(UserAdministrationTest, AnUnchangedStoreCostsTheMainLoopNothing)
{
    auto a = Make("a.json");
    ASSERT_EQ(a.users->InitializeNewSite(FirstUsers()), 0);
    EnableMeshSynchronization();
    a.users->UpdateMeshSynchronizationSettings();
    // Switched on, the list took the store at once: a pass that finds it so
    // hands nothing over.
    kesto::testing::LogCapture log;
    a.mesh->Pass();
    a.mesh->Pass();
    EXPECT_EQ(log.Count("Processing synchronized mesh data"), 0);
    a.mesh->SetEntry(UserDeserializer::CreateMeshEntry(std::make_shared<User>(
        "peer", "P", "R", UserType::kOperator, UserStatus::kActive, "pw", 2, now, std::nullopt, UserProperties{}, 0,
        now, 0)));
    a.mesh->Pass();
    a.mesh->Pass();
    EXPECT_EQ(log.Count("Processing synchronized mesh data"), 1);
    EXPECT_TRUE(a.users->DoesUserExist("peer"));
}

TEST_F(UserAdministrationTest, LateHandOverIsAbsorbed)
{
    auto a = Make("a.json");
    ASSERT_EQ(a.users->InitializeNewSite(FirstUsers()), 0);
    EnableMeshSynchronization();
    a.users->UpdateMeshSynchronizationSettings();
    a.mesh->SetEntry(UserDeserializer::CreateMeshEntry(std::make_shared<User>(
        "one", "O", "N", UserType::kUserAdmin, UserStatus::kActive, "pw", 2, now, std::nullopt, UserProperties{}, 0,
        now, 0)));
    kesto::testing::LogCapture log;
    // The main loop is held: the first pass gives up waiting.
    a.users->GetMeshSyncController()->SetHandOverTimeout(std::chrono::milliseconds(20));
    a.mesh->BeginPass();
    a.mesh->Join();
    EXPECT_EQ(log.Count("Processing of mesh sync data never started"), 1);
    EXPECT_FALSE(a.users->DoesUserExist("one"));

    a.mesh->SetEntry(UserDeserializer::CreateMeshEntry(std::make_shared<User>(
        "two", "T", "W", UserType::kUserAdmin, UserStatus::kActive, "pw", 2, now, std::nullopt, UserProperties{}, 0,
        now, 0)));
    a.users->GetMeshSyncController()->SetHandOverTimeout(std::chrono::minutes(2));
    a.mesh->Pass();
    // The late hand-over may take the store with "two" before this pass looks
    // at it (the pass then finds nothing new to hand over) or after: either
    // way both users arrive, and nothing waits in vain again.
    EXPECT_EQ(log.Count("Processing of mesh sync data never started"), 1);
    EXPECT_LE(log.Count("Processing of mesh sync data finished"), 1);
    EXPECT_TRUE(a.users->DoesUserExist("one"));
    EXPECT_TRUE(a.users->DoesUserExist("two"));
}

// The program ends while a pass waits for the main loop to take what it
// merged: the loop is busy ending and never comes to it, so the pass is let
// go at once, whether the ending says so (as the application does before it
// stops the mesh) or the user manager simply goes; and a pass begun after
// the ending waits for nothing.
TEST_F(UserAdministrationTest, APassWaitingForTheMainLoopIsLetGoWhenTheProgramEnds)
{
    const auto endHandOvers = [](Instrument& a) { a.users->GetMeshSyncController()->EndHandOvers(); };
    struct Ending {
        const char* what;
        bool passFirst;
        std::function<void(Instrument&)> end;
    };
    const Ending endings[] = {
        {"the hand-overs ended while a pass waits", true, endHandOvers},
        {"the hand-overs ended before a pass", false, endHandOvers},
        {"the user manager gone while a pass waits", true, [](Instrument& a) { a.users.reset(); }},
    };
    int round = 0;
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.what);
        shared->entries.clear();
        auto a = Make("ending-" + std::to_string(++round) + ".json");
        ASSERT_EQ(a.users->InitializeNewSite(FirstUsers()), 0);
        EnableMeshSynchronization();
        a.users->UpdateMeshSynchronizationSettings();
        a.mesh->SetEntry(UserDeserializer::CreateMeshEntry(std::make_shared<User>(
            "peer", "P", "R", UserType::kUserAdmin, UserStatus::kActive, "pw", 2, now, std::nullopt,
            UserProperties{}, 0, now, 0)));
        // Far longer than the test may take: only being let go ends the wait.
        a.users->GetMeshSyncController()->SetHandOverTimeout(std::chrono::minutes(10));
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        kesto::testing::LogCapture log;
        if (ending.passFirst) {
            // The pass has asked the loop for its hand-over and waits.
            a.mesh->BeginPass();
            while (!g_main_context_pending(nullptr)) {
                std::this_thread::yield();
            }
            ending.end(a);
        } else {
            ending.end(a);
            a.mesh->BeginPass();
        }
        a.mesh->Join();
        EXPECT_EQ(log.Count("Processing of mesh sync data never started"), 0);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
}

// A hand-over of the site's records queued just before synchronisation went
// off brings nothing into the list restored alone meanwhile; once
// synchronisation is on again the list takes what the store holds beyond the
// export at once, with no pass of the mesh after it.
TEST_F(UserAdministrationTest, AHandOverQueuedBeforeSynchronisationWentOffLeavesTheListAlone)
{
    auto a = Make("a.json");
    ASSERT_EQ(a.users->InitializeNewSite(FirstUsers()), 0);
    EnableMeshSynchronization();
    a.users->UpdateMeshSynchronizationSettings();
    auto exported = std::make_shared<kesto::JsonFile>(nullptr);
    exported->TryInitializationWith(dir / "a.json", true);
    a.mesh->SetEntry(UserDeserializer::CreateMeshEntry(std::make_shared<User>(
        "peer", "P", "R", UserType::kUserAdmin, UserStatus::kActive, "pw", 2, now, std::nullopt, UserProperties{}, 0,
        now, 0)));
    // The pass queues its hand-over; the main loop comes to it only after
    // synchronisation went off and the export was restored.
    a.users->GetMeshSyncController()->SetHandOverTimeout(std::chrono::milliseconds(20));
    a.mesh->BeginPass();
    a.mesh->Join();
    EnableMeshSynchronization(false);
    a.users->UpdateMeshSynchronizationSettings();
    const SessionId admin = LogInWeb(a, "ua1", "ua1-pass");
    ASSERT_EQ(a.users->RestoreLocalUserList(admin, exported), 0);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(a.users->DoesUserExist("peer"));

    EnableMeshSynchronization();
    a.users->UpdateMeshSynchronizationSettings();
    EXPECT_TRUE(a.users->DoesUserExist("peer"));
}

// What a user administrator can make of a record through the routes: the
// site's users, every one of them so large, fit the site's store with room to
// spare; a change past it is refused and changes nothing; a block, unblock,
// archive, password and deletion of the largest record still fit, and a
// deletion gives its room back.
TEST_F(UserAdministrationTest, ARecordHoldsNoMoreThanTheSiteHasRoomForAndItsStatusChangesAlwaysFit)
{
    auto a = Make("a.json");
    ASSERT_EQ(a.users->InitializeNewSite(FirstUsers()), 0);
    EnableMeshSynchronization();
    a.users->UpdateMeshSynchronizationSettings();
    const SessionId admin = LogInWeb(a, "ua1", "ua1-pass");
    ASSERT_EQ(a.users->AddNewUserToLocalUserList(admin, "op", "Otto", "Op", UserType::kOperator, UserStatus::kActive,
                                                 "op-pass", 2, std::nullopt, {}),
              0);
    const auto modify = [&](const std::string& first, const std::string& notes, UserStatus status) {
        return a.users->ModifyLocalUser(admin, "op", first, "Op", UserType::kOperator, status, 2, std::nullopt,
                                        {{"notes", notes}}, std::nullopt);
    };
    // The longest notes the route takes, found by halving.
    std::size_t taken = 0;
    std::size_t refused = 4096;
    while (refused - taken > 1) {
        const std::size_t middle = (taken + refused) / 2;
        const auto code = modify("Otto", std::string(middle, 'n'), UserStatus::kActive);
        ASSERT_TRUE(code == 0 || code == LocalUserStore::kRecordTooLarge) << code;
        (code == 0 ? taken : refused) = middle;
    }
    ASSERT_GT(taken, 100U) << "room for a note of a few lines";
    ASSERT_EQ(modify("Otto", std::string(taken, 'n'), UserStatus::kActive), 0);
    const auto entryBytes = [&] {
        const auto entry = UserDeserializer::CreateMeshEntry(a.users->GetLocalUserStore()->GetList()->FindUser("op"));
        return kesto::mesh::Store::EntryAnswerBytes(entry->key, entry->value);
    };
    const std::size_t largest = entryBytes();
    EXPECT_LE(largest, kesto::mesh::Store::kMaxRecordBytes);
    // The most users the site's store holds, each this large, leave 1 MiB of its bound.
    EXPECT_LE(kesto::mesh::Store::kMaxEntries * largest + (1U << 20U), kesto::mesh::Store::kMaxAnswerBytes);

    // One more byte, or a longer name, is refused with the record and the file as they were.
    const std::string fileBefore = dir.ReadFile("a.json");
    const int refusedBefore = a.Count(kesto::GetErrorCodeLabelAndMessage(LocalUserStore::kRecordTooLarge));
    EXPECT_EQ(modify("Otto", std::string(taken + 1, 'n'), UserStatus::kActive), LocalUserStore::kRecordTooLarge);
    EXPECT_EQ(modify("Ottokar", std::string(taken, 'n'), UserStatus::kActive), LocalUserStore::kRecordTooLarge);
    EXPECT_EQ(dir.ReadFile("a.json"), fileBefore);
    EXPECT_EQ(a.users->GetLocalUserStore()->GetLocalUser("op")->GetFirstName().value_or(""), "Otto");
    EXPECT_EQ(a.Count(kesto::GetErrorCodeLabelAndMessage(LocalUserStore::kRecordTooLarge)), refusedBefore + 2);
    // A new user as large is refused too, and is not added.
    EXPECT_EQ(a.users->AddNewUserToLocalUserList(admin, "op2", "Otto", "Op", UserType::kOperator, UserStatus::kActive,
                                                 "op-pass", 2, std::nullopt, {{"notes", std::string(2 * taken, 'n')}}),
              LocalUserStore::kRecordTooLarge);
    EXPECT_FALSE(a.users->DoesUserExist("op2"));

    // The changes of its status and password fit whatever the record holds.
    now += 60;
    EXPECT_EQ(a.users->BlockUser(admin, "op"), 0);
    EXPECT_LE(entryBytes(), kesto::mesh::Store::kMaxRecordBytes);
    EXPECT_EQ(a.users->UnblockUser(admin, "op"), 0);
    EXPECT_EQ(modify("Otto", std::string(taken, 'n'), UserStatus::kArchived), 0);
    EXPECT_LE(entryBytes(), kesto::mesh::Store::kMaxRecordBytes);
    EXPECT_EQ(a.users->SetPassword(admin, "op", "Other-pass-2026"), 0);
    EXPECT_LE(entryBytes(), kesto::mesh::Store::kMaxRecordBytes);
    ASSERT_EQ(a.users->GetLocalUserStore()->RemoveUser("op"), 0);
    EXPECT_LT(entryBytes() + taken, largest + 100) << "the deleted record keeps its notes";
    EXPECT_EQ(a.mesh->GetEntries().size(), 4U);
    for (const auto& entry : a.mesh->GetEntries()) {
        EXPECT_EQ(entry->value.find(std::string(100, 'n')), std::string::npos) << entry->key;
    }
}

// Names in the scripts labs keep them in, with the properties a lab keeps,
// fit a record: on an instrument alone, and across a site of three, where
// each arrives as it was written. A record too large is refused with how
// many of its characters fit, and so many do.
TEST_F(UserAdministrationTest, NamesInAnyScriptWithTheirPropertiesFitARecordAndTravelTheSite)
{
    struct Case {
        const char* script;
        std::string unique;
        std::string first;
        std::string last;
        UserProperties properties;
    };
    const std::vector<Case> cases = {
        {"Latin with diacritics", "zofia.wojcik", "Zofia Małgorzata", "Wójcik-Szczepańska",
         {{"department", "Zakład Mikrobiologii Klinicznej"}, {"title", "Kierownik kontroli jakości"},
          {"email", "zofia.wojcik-szczepanska@laboratorium.example.pl"}, {"phone", "+48 22 123 45 67"}}},
        {"Greek", "αικατερίνη.π", "Αικατερίνη", "Παπαδοπούλου-Κωνσταντινίδου",
         {{"department", "Τμήμα Κλινικής Μικροβιολογίας"}, {"title", "Υπεύθυνη Ποιοτικού Ελέγχου"},
          {"email", "a.papadopoulou@lab.example.gr"}, {"phone", "+30 210 123 4567"}}},
        {"Cyrillic", "екатерина.с", "Екатерина Александровна", "Степанова-Воскресенская",
         {{"department", "Отдел клинической микробиологии"}, {"title", "Руководитель контроля качества"},
          {"email", "e.stepanova@lab.example.ru"}, {"phone", "+7 495 123-45-67"}}},
        {"Japanese", "高橋美智子", "美智子", "高橋",
         {{"department", "臨床微生物検査部 品質管理課"}, {"title", "品質管理責任者"},
          {"email", "m.takahashi@lab.example.jp"}, {"phone", "+81 3-1234-5678"}}},
        {"Arabic", "عبدالرحمن.ه", "عبد الرحمن محمد", "الهاشمي",
         {{"department", "قسم الأحياء الدقيقة السريرية"}, {"title", "مسؤول مراقبة الجودة"},
          {"email", "a.alhashimi@lab.example.ae"}, {"phone", "+971 2 123 4567"}}},
    };
    const auto answerBytes = [](Instrument& instrument, const std::string& name) {
        return LocalUserList::LargestEntryBytes(*instrument.users->GetLocalUserStore()->GetList()->FindUser(name));
    };

    // One instrument, in no site.
    auto alone = Make("alone.json");
    ASSERT_EQ(alone.users->InitializeNewSite(FirstUsers()), 0);
    const SessionId aloneAdmin = LogInWeb(alone, "ua1", "ua1-pass");
    for (const auto& c : cases) {
        EXPECT_EQ(alone.users->AddNewUserToLocalUserList(aloneAdmin, c.unique, c.first, c.last, UserType::kOperator,
                                                         UserStatus::kActive, "op-pass", 2, std::nullopt,
                                                         c.properties),
                  0)
            << c.script;
        if (alone.users->DoesUserExist(c.unique)) {
            EXPECT_LE(answerBytes(alone, c.unique), kesto::mesh::Store::kMaxRecordBytes) << c.script;
        }
    }

    // A site of three: made on A, taken by B from A and by C from B.
    auto a = MakeOnOwnStore("a.json");
    auto b = MakeOnOwnStore("b.json");
    auto c3 = MakeOnOwnStore("c.json");
    MakeSite({&a, &b, &c3});
    if (HasFatalFailure()) {
        return;
    }
    const SessionId admin = LogInWeb(a, "ua1", "ua1-pass");
    for (const auto& c : cases) {
        ASSERT_EQ(a.users->AddNewUserToLocalUserList(admin, c.unique, c.first, c.last, UserType::kOperator,
                                                     UserStatus::kActive, "op-pass", 2, std::nullopt, c.properties),
                  0)
            << c.script;
    }
    MeshOf(b).Pull(MeshOf(a), now);
    MeshOf(c3).Pull(MeshOf(b), now);
    for (const auto& c : cases) {
        const auto user = c3.users->GetLocalUserStore()->GetLocalUser(c.unique);
        ASSERT_TRUE(user) << c.script;
        EXPECT_EQ(user->GetFirstName().value_or(""), c.first) << c.script;
        EXPECT_EQ(user->GetLastName().value_or(""), c.last) << c.script;
        EXPECT_EQ(user->GetProperties(), c.properties) << c.script;
        EXPECT_TRUE(c3.users->IsPasswordCorrect(c.unique, "op-pass")) << c.script;
        // Stored as written: UTF-8, no escapes.
        const auto stored = MeshOf(c3).store.Get(UserDeserializer::kMeshKeyPrefix + c.unique).value;
        EXPECT_NE(stored.find(c.last), std::string::npos) << c.script;
    }
    EXPECT_EQ(MeshOf(c3).store.GetHash(), MeshOf(a).store.GetHash());

    // Too large: refused with how many characters fit, and exactly so many do.
    const auto& greek = cases[1];
    const std::size_t names = g_utf8_strlen(greek.first.c_str(), -1) + g_utf8_strlen(greek.last.c_str(), -1) +
                              std::string("notes").size();
    for (const std::string character : {"λ", "検", "n"}) {
        const auto withNotes = [&](std::size_t characters) {
            std::string notes;
            for (std::size_t i = 0; i < characters; ++i) {
                notes += character;
            }
            return a.users->ModifyLocalUser(admin, greek.unique, greek.first, greek.last, UserType::kOperator,
                                            UserStatus::kActive, 2, std::nullopt, {{"notes", notes}}, std::nullopt);
        };
        ASSERT_EQ(withNotes(2000), LocalUserStore::kRecordTooLarge) << character;
        const auto room = a.users->GetLocalUserStore()->LastRecordRefusal();
        EXPECT_EQ(room.characters, names + 2000) << character;
        ASSERT_GT(room.fitting, names) << character;
        EXPECT_EQ(withNotes(room.fitting - names + 1), LocalUserStore::kRecordTooLarge) << character;
        EXPECT_EQ(withNotes(room.fitting - names), 0) << character;
        EXPECT_LE(LocalUserList::LargestEntryBytes(*a.users->GetLocalUserStore()->GetLocalUser(greek.unique)),
                  kesto::mesh::Store::kMaxRecordBytes);
    }
    EXPECT_EQ(LocalUserStore::RecordTooLargeText({2012, 300}),
              "The user's record would take more than a record may take in the site's store: its names and "
              "properties hold 2012 characters, of which the first 300 fit. Shorten its names or properties. "
              "Nothing was changed");
}

// Fills a store with entries of no user (as a holder of the site secret may)
// until it holds so many.
void Fill(kesto::mesh::Store& store, std::size_t entries, kesto::DateTime now)
{
    for (std::size_t i = store.Count(); i < entries; ++i) {
        ASSERT_TRUE(store.Set("fill." + std::to_string(100000 + i), "f", now));
    }
}

// A site at the bound of entries its routes keep: two users added at once on
// two members are both refused, or both taken by every member; the stores
// never refuse each other.
TEST_F(UserAdministrationTest, TwoAddsAtOnceAtTheBoundOfEntriesNeverSplitTheSite)
{
    using kesto::mesh::Store;
    const struct {
        std::size_t held;  // entries in the store before the two adds
        bool taken;
    } cases[] = {
        {Store::kMaxEntries - Store::kInFlightEntries - 1, true},
        {Store::kMaxEntries - Store::kInFlightEntries, false},
        {Store::kMaxEntries - 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        const std::string tag = std::to_string(c.held);
        auto a = MakeOnOwnStore("a" + tag + ".json");
        auto b = MakeOnOwnStore("b" + tag + ".json");
        MakeSite({&a, &b}, "a" + tag + ".json");
        if (HasFatalFailure()) {
            return;
        }
        Fill(MeshOf(a).store, c.held, now);
        MeshOf(b).Pull(MeshOf(a), now);
        ASSERT_EQ(MeshOf(b).store.GetHash(), MeshOf(a).store.GetHash());
        const SessionId adminA = LogInWeb(a, "ua1", "ua1-pass");
        const SessionId adminB = LogInWeb(b, "ua2", "ua2-pass");
        // Each adds before it hears of the other's.
        const auto onA = a.users->AddNewUserToLocalUserList(adminA, "new-a", "N", "A", UserType::kOperator,
                                                            UserStatus::kActive, "op-pass", 2, std::nullopt, {});
        const auto onB = b.users->AddNewUserToLocalUserList(adminB, "new-b", "N", "B", UserType::kOperator,
                                                            UserStatus::kActive, "op-pass", 2, std::nullopt, {});
        EXPECT_EQ(onA, c.taken ? 0 : LocalUserStore::kSiteStoreFull);
        EXPECT_EQ(onB, c.taken ? 0 : LocalUserStore::kSiteStoreFull);
        MeshOf(b).Pull(MeshOf(a), now);
        MeshOf(a).Pull(MeshOf(b), now);
        EXPECT_EQ(MeshOf(a).store.GetHash(), MeshOf(b).store.GetHash());
        for (auto* instrument : {&a, &b}) {
            EXPECT_EQ(instrument->users->DoesUserExist("new-a"), onA == 0);
            EXPECT_EQ(instrument->users->DoesUserExist("new-b"), onB == 0);
        }
    }
}

// Two parts of a site cut off from each other took users made on each side,
// together more than the store holds: once they meet, both hold one store, of
// the oldest of those users (a block does not make a user newer); the blocks
// made on either side reach both; every user stays in the list of the
// instrument that held it, which says how many of its users the store lacks,
// in the log and the trail.
TEST_F(UserAdministrationTest, PartsOfASiteThatAddedPastTheBoundMeetAsOneStoreAndKeepTheirUsers)
{
    using kesto::mesh::Store;
    kesto::testing::LogCapture log;
    auto a = MakeOnOwnStore("a.json");
    auto b = MakeOnOwnStore("b.json");
    MakeSite({&a, &b});
    if (HasFatalFailure()) {
        return;
    }
    Fill(MeshOf(a).store, Store::kMaxEntries - 100, now);
    MeshOf(b).Pull(MeshOf(a), now);
    ASSERT_EQ(MeshOf(b).store.GetHash(), MeshOf(a).store.GetHash());
    // Made in turns on the two sides (by a member of each part): the oldest
    // half of both parts' users fits.
    const auto madeApart = [](Instrument& on, const std::string& name, kesto::DateTime made) {
        auto user = std::make_shared<User>(name, "F", "L", UserType::kOperator, UserStatus::kActive,
                                           kesto::Binary(32, 7), "salt", "", 2, made, std::nullopt, UserProperties{},
                                           0, made, 0);
        user->SetChangeTimes({made, made, made});
        const auto entry = UserDeserializer::CreateMeshEntry(user);
        EXPECT_TRUE(MeshOf(on).store.Set(entry->key, entry->value, entry->modificationTime));
    };
    char name[8];
    for (int i = 0; i < 100; ++i) {
        std::snprintf(name, sizeof name, "a%02d", i);
        madeApart(a, name, now + 2 * i);
        std::snprintf(name, sizeof name, "b%02d", i);
        madeApart(b, name, now + 2 * i + 1);
    }
    a.mesh->Pass();
    b.mesh->Pass();
    ASSERT_TRUE(a.users->DoesUserExist("a99"));
    ASSERT_TRUE(b.users->DoesUserExist("b99"));
    now += 600;
    ASSERT_EQ(a.users->BlockUser(LogInWeb(a, "ua1", "ua1-pass"), "ua2"), 0);
    ASSERT_EQ(b.users->BlockUser(LogInWeb(b, "ua1", "ua1-pass"), "b10"), 0);

    MeshOf(a).Pull(MeshOf(b), now);
    MeshOf(b).Pull(MeshOf(a), now);
    EXPECT_EQ(MeshOf(a).store.GetHash(), MeshOf(b).store.GetHash()) << "the site is split";
    EXPECT_EQ(MeshOf(a).store.Count(), Store::kMaxEntries);
    for (auto* instrument : {&a, &b}) {
        EXPECT_TRUE(instrument->users->IsUserBlocked("ua2"));
        EXPECT_TRUE(instrument->users->IsUserBlocked("b10"));
        EXPECT_TRUE(instrument->users->DoesUserExist("a49"));
        EXPECT_TRUE(instrument->users->DoesUserExist("b49"));
        EXPECT_EQ(instrument->Count("Users of this instrument are not in the site's store"), 1);
    }
    const std::string prefix = UserDeserializer::kMeshKeyPrefix;
    EXPECT_EQ(MeshOf(a).store.Get(prefix + "a50").value, "");
    EXPECT_EQ(MeshOf(a).store.Get(prefix + "b50").value, "");
    // Left out of the store, kept in the list that held them.
    EXPECT_TRUE(a.users->DoesUserExist("a99"));
    EXPECT_TRUE(b.users->DoesUserExist("b99"));
    EXPECT_FALSE(b.users->DoesUserExist("a99"));
    EXPECT_EQ(log.Count("The site's store lacks 50 of this instrument's users as it holds them, such as "
                        "local_user.a50"),
              1);
    EXPECT_EQ(log.Count("The site's store lacks 50 of this instrument's users as it holds them, such as "
                        "local_user.b50"),
              1);
}

// Two stores of users made apart, together past the entries a store holds,
// merged as the instrument merges them (records read for their room and their
// age): the main loop's calls of the store from another thread are answered
// while the merge reads the records, so the main loop waits on no record read.
// Each kind of reading asks another thread once for a Get and a Set and waits
// for their answer; a reading under the store's exclusive lock would wait the
// whole time-out. The entries left out are those of the rule as before, with
// a record changed while the merge read the others (now younger) read again.
TEST(UserStoreMergeTest, RecordsAreReadWhileTheMainLoopUsesTheStore)
{
    using kesto::mesh::Store;
    constexpr kesto::DateTime kNow = 1'700'000'000;
    const std::string prefix = UserDeserializer::kMeshKeyPrefix;
    Store ours([] { return kNow; });
    struct Probe {
        Store* store = nullptr;
        std::atomic<bool> merging{false};
        std::thread::id merger;
        std::mutex mutex;
        std::condition_variable done;
        std::map<std::string, bool> answered;  // by kind of reading
        std::map<std::string, bool> inTime;    // answered while the reading waited
        std::vector<std::thread> callers;
        std::function<bool()> alsoWhileOrdering;

        void Ask(const std::string& kind)
        {
            if (!merging || std::this_thread::get_id() != merger) {
                return;
            }
            std::unique_lock lock(mutex);
            if (answered.count(kind) != 0) {
                return;
            }
            answered[kind] = false;
            callers.emplace_back([this, kind] {
                const bool read = store->Get("site.note").value != "";
                bool set = store->Set("site.note", "set while a merge read a record's " + kind, kNow);
                if (kind == "order") {
                    set = alsoWhileOrdering() && set;
                }
                const std::lock_guard answer(mutex);
                answered[kind] = read && set;
                done.notify_all();
            });
            inTime[kind] = done.wait_for(lock, std::chrono::seconds(20), [&] { return answered[kind]; });
        }
    } probe;
    probe.store = &ours;
    ours.SetValueMerge(prefix, &LocalUserList::MergeMeshValues);
    ours.SetEntryRoom(prefix, [&probe](const std::string& key, const std::string& value) {
        probe.Ask("room");
        return LocalUserList::MeshEntryRoom(key, value);
    });
    ours.SetEntryOrder(prefix, [&probe](const std::string& key, const std::string& value) {
        probe.Ask("order");
        return LocalUserList::MeshEntryOrder(key, value);
    });
    const auto record = [](const std::string& name, kesto::DateTime made) {
        auto user = std::make_shared<User>(name, "F", "L", UserType::kOperator, UserStatus::kActive,
                                           kesto::Binary(32, 7), "salt", "", 2, made, std::nullopt, UserProperties{},
                                           0, made, 0);
        user->SetChangeTimes({made, made, made});
        return UserDeserializer::CreateMeshEntry(user);
    };
    // Both hold the same entries but for 60 users each made apart, in turns;
    // ours holds a note of the site too and is full.
    constexpr std::size_t kBoth = Store::kMaxEntries - 61;
    std::vector<kesto::mesh::StoreElementDto> theirs;
    for (std::size_t i = 0; i < kBoth; ++i) {
        const std::string key = "fill." + std::to_string(100000 + i);
        ASSERT_TRUE(ours.Set(key, "f", kNow - 100));
        theirs.push_back({key, "f", 100});
    }
    ASSERT_TRUE(ours.Set("site.note", "note", kNow - 100));
    char name[8];
    for (int i = 0; i < 60; ++i) {
        std::snprintf(name, sizeof name, "a%02d", i);
        const auto a = record(name, 1000 + 2 * i);
        ASSERT_TRUE(ours.Set(a->key, a->value, kNow - 50));
        std::snprintf(name, sizeof name, "b%02d", i);
        const auto b = record(name, 1001 + 2 * i);
        theirs.push_back({b->key, b->value, 50});
    }

    // Our oldest user, changed in every field group while the merge reads:
    // now the youngest of all.
    const auto remade = record("a00", 5000);
    probe.alsoWhileOrdering = [&] { return ours.Set(remade->key, remade->value, kNow - 10); };
    probe.merger = std::this_thread::get_id();
    probe.merging = true;
    const kesto::mesh::MergeResult merged = ours.Merge({std::move(theirs), std::nullopt});
    probe.merging = false;
    for (auto& caller : probe.callers) {
        caller.join();
    }
    for (const char* kind : {"room", "order"}) {
        ASSERT_EQ(probe.inTime.count(kind), 1U) << kind;
        EXPECT_TRUE(probe.inTime[kind]) << "the main loop waited while a merge read a record's " << kind;
        EXPECT_TRUE(probe.answered[kind]) << kind;
    }
    // The note and the oldest 60 users fit beside the entries both hold.
    EXPECT_FALSE(merged.tooLarge);
    EXPECT_EQ(ours.Count(), Store::kMaxEntries);
    ASSERT_EQ(merged.givenUp.size(), 30U);
    EXPECT_EQ(merged.leftOut.size(), 30U);
    EXPECT_EQ(merged.givenUp.front(), prefix + "a31");
    EXPECT_EQ(merged.givenUp.back(), prefix + "a00");
    EXPECT_EQ(merged.leftOut.empty() ? "" : merged.leftOut.front(), prefix + "b30");
    EXPECT_EQ(ours.Get(prefix + "a00").value, "");
    EXPECT_NE(ours.Get(prefix + "a30").value, "");
    EXPECT_NE(ours.Get(prefix + "b29").value, "");
    EXPECT_EQ(ours.Get(prefix + "b30").value, "");
    EXPECT_EQ(ours.Get("site.note").value, "set while a merge read a record's order");
}

// A store filled to its bound of bytes by a holder of the site secret still
// takes a block, an unblock, an archive and a password of a user, and they
// reach the other member; a new user is refused at the route.
TEST_F(UserAdministrationTest, AtTheBoundOfBytesChangesThatDoNotGrowARecordStillSpread)
{
    auto a = MakeOnOwnStore("a.json");
    auto b = MakeOnOwnStore("b.json");
    MakeSite({&a, &b});
    if (HasFatalFailure()) {
        return;
    }
    const SessionId admin = LogInWeb(a, "ua1", "ua1-pass");
    ASSERT_EQ(a.users->AddNewUserToLocalUserList(admin, "op", "Otto", "Op", UserType::kOperator, UserStatus::kActive,
                                                 "op-pass", 2, std::nullopt, {{"department", "Mikrobiologie"}}),
              0);
    // Filled to the last byte.
    auto& store = MeshOf(a).store;
    for (int i = 0; store.AnswerBytes() < kesto::mesh::Store::kMaxAnswerBytes; ++i) {
        const std::string key = "fill." + std::to_string(100000 + i);
        const std::size_t left = kesto::mesh::Store::kMaxAnswerBytes - store.AnswerBytes();
        const std::size_t frame = kesto::mesh::Store::EntryAnswerBytes(key, "");
        if (left < frame) {
            // Too little for an entry: the one before grows by it.
            const std::string last = "fill." + std::to_string(100000 + i - 1);
            ASSERT_TRUE(store.Set(last, store.Get(last).value + std::string(left, 'f'), now));
            break;
        }
        ASSERT_TRUE(store.Set(key, std::string(std::min<std::size_t>(left - frame, 60000), 'f'), now));
    }
    ASSERT_EQ(store.AnswerBytes(), kesto::mesh::Store::kMaxAnswerBytes);
    MeshOf(b).Pull(MeshOf(a), now);

    EXPECT_EQ(a.users->AddNewUserToLocalUserList(admin, "op2", "O", "P", UserType::kOperator, UserStatus::kActive,
                                                 "op-pass", 2, std::nullopt, {}),
              LocalUserStore::kSiteStoreFull);
    now += 60;
    ASSERT_EQ(a.users->BlockUser(admin, "op"), 0);
    MeshOf(b).Pull(MeshOf(a), now);
    EXPECT_TRUE(b.users->IsUserBlocked("op")) << "the block stayed where it was made";
    now += 60;
    ASSERT_EQ(a.users->UnblockUser(admin, "op"), 0);
    ASSERT_EQ(a.users->SetPassword(admin, "op", "Other-pass-2026"), 0);
    MeshOf(b).Pull(MeshOf(a), now);
    EXPECT_FALSE(b.users->IsUserBlocked("op"));
    EXPECT_TRUE(b.users->IsPasswordCorrect("op", "Other-pass-2026"));
    now += 60;
    ASSERT_EQ(a.users->ModifyLocalUser(admin, "op", "Otto", "Op", UserType::kOperator, UserStatus::kArchived, 2,
                                       std::nullopt, {{"department", "Mikrobiologie"}}, std::nullopt),
              0);
    MeshOf(b).Pull(MeshOf(a), now);
    EXPECT_EQ(b.users->GetLocalUserStore()->GetLocalUser("op")->GetUserStatus(), UserStatus::kArchived);
    EXPECT_LE(store.AnswerBytes(), kesto::mesh::Store::kMaxAnswerBytes);
}

// Where the site's store can take no new user, the route says so and
// nothing changes; a change that does not make a record larger is made, and
// a block, unblock, archive and deletion reach the other instrument.
TEST_F(UserAdministrationTest, AChangeTheSiteStoreCannotTakeIsRefusedAndBlocksStillSpread)
{
    Instrument a;
    Instrument b;
    MakeSiteOfTwo(a, b);
    if (HasFatalFailure()) {
        return;
    }
    const SessionId adminA = LogInWeb(a, "ua1", "ua1-pass");
    ASSERT_EQ(a.users->AddNewUserToLocalUserList(adminA, "op", "Otto", "Op", UserType::kOperator, UserStatus::kActive,
                                                 "op-pass", 2, std::nullopt, {{"notes", "short"}}),
              0);
    b.mesh->Pass();
    ASSERT_TRUE(b.users->DoesUserExist("op"));

    a.mesh->full = true;
    b.mesh->full = true;
    const std::string fileBefore = dir.ReadFile("a.json");
    EXPECT_EQ(a.users->AddNewUserToLocalUserList(adminA, "op2", "O", "P", UserType::kOperator, UserStatus::kActive,
                                                 "op-pass", 2, std::nullopt, {}),
              LocalUserStore::kSiteStoreFull);
    EXPECT_FALSE(a.users->DoesUserExist("op2"));
    EXPECT_EQ(dir.ReadFile("a.json"), fileBefore);
    EXPECT_EQ(a.Count(kesto::GetErrorCodeLabelAndMessage(LocalUserStore::kSiteStoreFull)), 1);
    // A record it holds may still grow within what a record may hold.
    EXPECT_EQ(a.users->ModifyLocalUser(adminA, "op", "Otto", "Op", UserType::kOperator, UserStatus::kActive, 2,
                                       std::nullopt, {{"notes", "a longer note"}}, std::nullopt),
              0);
    b.mesh->Pass();
    EXPECT_EQ(b.users->GetLocalUserStore()->GetLocalUser("op")->GetProperty("notes").value_or(""), "a longer note");

    now += 60;
    EXPECT_EQ(a.users->BlockUser(adminA, "op"), 0);
    b.mesh->Pass();
    EXPECT_TRUE(b.users->IsUserBlocked("op"));
    const SessionId adminB = LogInWeb(b, "ua2", "ua2-pass");
    now += 60;
    EXPECT_EQ(b.users->UnblockUser(adminB, "op"), 0);
    a.mesh->Pass();
    EXPECT_FALSE(a.users->IsUserBlocked("op"));
    now += 60;
    EXPECT_EQ(a.users->ModifyLocalUser(adminA, "op", "Otto", "Op", UserType::kOperator, UserStatus::kArchived, 2,
                                       std::nullopt, {{"notes", "a longer note"}}, std::nullopt),
              0);
    b.mesh->Pass();
    EXPECT_EQ(b.users->GetLocalUserStore()->GetLocalUser("op")->GetUserStatus(), UserStatus::kArchived);
    now += 60;
    ASSERT_EQ(a.users->GetLocalUserStore()->RemoveUser("op"), 0);
    b.mesh->Pass();
    EXPECT_FALSE(b.users->DoesUserExist("op"));
}

// A change the store could not take when it was made (filled between the
// route's check and the change) is shared at the next pass once it can be,
// though nothing else changed here.
TEST_F(UserAdministrationTest, AChangeTheStoreCouldNotTakeIsSharedOnceItCan)
{
    Instrument a;
    Instrument b;
    MakeSiteOfTwo(a, b);
    if (HasFatalFailure()) {
        return;
    }
    const SessionId admin = LogInWeb(a, "ua1", "ua1-pass");

    a.mesh->filledMeanwhile = true;
    now += 60;
    ASSERT_EQ(a.users->BlockUser(admin, "ua2"), 0);
    b.mesh->Pass();
    EXPECT_FALSE(b.users->IsUserBlocked("ua2"));

    a.mesh->filledMeanwhile = false;
    a.mesh->Pass();
    b.mesh->Pass();
    EXPECT_TRUE(b.users->IsUserBlocked("ua2")) << "the block made while the store was full never left A";
}

// Room in the site's store may come without a pass with a peer and without a
// further change here (a change of this instrument's own to another record,
// given to the store after the one it refused): a change the store could not
// take is offered to it again by itself once the store changed. While the
// store stays as it was when it refused, the list is not given to it again
// every few seconds (the users a merge left out of it for good would cost the
// main loop their whole list each time).
TEST_F(UserAdministrationTest, AChangeTheStoreCouldNotTakeIsOfferedAgainWithoutAPass)
{
    Instrument a;
    Instrument b;
    MakeSiteOfTwo(a, b);
    if (HasFatalFailure()) {
        return;
    }
    const SessionId admin = LogInWeb(a, "ua1", "ua1-pass");
    a.mesh->filledMeanwhile = true;
    now += 60;
    ASSERT_EQ(a.users->BlockUser(admin, "ua2"), 0);

    // Only the main loop runs here: no pass, no change.
    const auto runLoop = [](const std::function<bool()>& done, std::chrono::seconds most) {
        const auto end = std::chrono::steady_clock::now() + most;
        while (!done() && std::chrono::steady_clock::now() < end) {
            if (!g_main_context_iteration(nullptr, FALSE)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    };
    const int before = a.mesh->offered;
    runLoop([] { return false; }, std::chrono::seconds(2 * MeshSyncController::kRetrySeconds + 1));
    EXPECT_EQ(a.mesh->offered, before) << "the store, unchanged since it refused, was given the list again";
    const int waited = a.mesh->offered;
    a.mesh->filledMeanwhile = false;
    runLoop([&] { return a.mesh->offered != waited; }, std::chrono::seconds(60));
    ASSERT_GT(a.mesh->offered, waited) << "the refused change was never offered again";
    b.mesh->Pass();
    EXPECT_TRUE(b.users->IsUserBlocked("ua2")) << "the block made while the store was full never left A";
}

// The administration asks the sessions' rights and the block list before
// anything else: a refusal leaves the list alone and writes the code's row.
TEST(UserAdministrationRoomTest, RefusalsComeBeforeTheListAndAreAudited)
{
    struct Case {
        const char* what;
        bool loggedIn;
        UserType sessionType;
        UserType newType;
        bool nameBlocked;
        kesto::ErrorCode expected;
    };
    const Case cases[] = {
        {"not logged in", false, UserType::kUserAdmin, UserType::kOperator, false, UserManager::kUserNotLoggedIn},
        {"an operator", true, UserType::kOperator, UserType::kOperator, false, UserManager::kNotAllowed},
        {"a blocked name", true, UserType::kUserAdmin, UserType::kOperator, true, UserManager::kUserBlocked},
        {"a service engineer", true, UserType::kUserAdmin, UserType::kServiceEngineer, false,
         static_cast<kesto::ErrorCode>(10696)},
    };
    for (const auto& c : cases) {
        const auto stores = testing::MakeStores();
        testing::FakeSessionRights rights;
        rights.loggedIn = c.loggedIn;
        rights.type = c.sessionType;
        testing::FakeBlockList blocks;
        if (c.nameBlocked) {
            blocks.blocked.insert("new");
        }
        const auto audit = std::make_shared<report::RecordingAudittrailWriter>();
        UserAdministration administration(*stores, rights, blocks, UserAudit(audit), false, {});
        EXPECT_EQ(administration.AddNewUserToLocalUserList(testing::FakeSessionRights::kSession, "new", "N", "U",
                                                           c.newType, UserStatus::kActive, "pw", 2, std::nullopt, {}),
                  c.expected)
            << c.what;
        EXPECT_TRUE(stores->Local()->GetAllUsers().empty()) << c.what;
        ASSERT_EQ(audit->Entries().size(), 1U) << c.what;
        EXPECT_EQ(audit->Entries()[0].message, kesto::GetErrorCodeLabelAndMessage(c.expected)) << c.what;
    }
}

// Unblocking a user outside the local list clears the block the failed
// logins left, for a user administrator only.
TEST(UserAdministrationRoomTest, UnblockForgivesTheFailedLogins)
{
    const auto stores = testing::MakeStores();
    stores->Append(std::make_shared<testing::OutsideStore>());
    testing::FakeSessionRights rights;
    testing::FakeBlockList blocks;
    blocks.blocked.insert("tok");
    const auto audit = std::make_shared<report::RecordingAudittrailWriter>();
    UserAdministration administration(*stores, rights, blocks, UserAudit(audit), false, {});

    rights.loggedIn = true;
    EXPECT_EQ(administration.UnblockUser(testing::FakeSessionRights::kSession, "tok"), UserManager::kNotAllowed);
    EXPECT_EQ(blocks.blocked.count("tok"), 1U);
    rights.type = UserType::kUserAdmin;
    EXPECT_EQ(administration.UnblockUser(testing::FakeSessionRights::kSession, "nobody"), UserManager::kUserNotFound);
    EXPECT_EQ(administration.UnblockUser(testing::FakeSessionRights::kSession, "tok"), kesto::kNoError);
    EXPECT_EQ(blocks.blocked.count("tok"), 0U);
    ASSERT_EQ(audit->Entries().size(), 1U);
    EXPECT_EQ(audit->Entries()[0].message, "User got reactivated");
}

}  // namespace
}  // namespace korvan::user
