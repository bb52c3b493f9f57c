// The site secret: made with a new site, kept beside the site id, carried by
// the list that joins another instrument to the site, and in the mesh's hands
// before the mesh starts.

#include <gtest/gtest.h>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/testing/LogCapture.h"
#include "korvan-logic/mesh-lib/MeshAuth.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/UserManager.h"
#include "UserTestSupport.h"

namespace korvan::user {
namespace {

class SecretRecordingMesh : public kesto::mesh::IMeshService {
public:
    void Start() override { secretAtStart.push_back(secret); }
    void Stop() override {}
    std::string GetSiteId() override { return siteId; }
    void SetSiteId(const std::string& id) override { siteId = id; }
    void SetSiteSecret(const std::string& value) override
    {
        secret = value;
        if (cleared) {
            secretsAfterClear.push_back(value);
        }
    }
    void AddSyncCallback(sigc::slot<void()>) override {}
    bool SetEntry(std::shared_ptr<kesto::mesh::MeshEntry>) override { return true; }
    std::vector<std::shared_ptr<kesto::mesh::MeshEntry>> GetEntries() override { return {}; }
    void ClearStore() override
    {
        cleared = true;
        secret.clear();
    }

    std::string siteId;
    std::string secret;
    bool cleared = false;
    std::vector<std::string> secretsAfterClear;
    std::vector<std::string> secretAtStart;
};

class SiteSecretTest : public testing::UserFixture {
protected:
    struct Instrument {
        std::shared_ptr<SecretRecordingMesh> mesh = std::make_shared<SecretRecordingMesh>();
        std::shared_ptr<UserManager> users;
    };

    Instrument Make(const std::string& listName)
    {
        Instrument instrument;
        instrument.users = std::make_shared<UserManager>(
            nullptr, OpenListFile(listName), nullptr, std::make_shared<report::RecordingAudittrailWriter>(), nullptr, Repository(),
            std::make_shared<settings::configuration::UserManager>(config, "", "UserManager"), mainloop);
        instrument.users->Initialize(instrument.mesh);
        return instrument;
    }

    static std::vector<SiteUserData> FirstUsers()
    {
        return {{"sa", "Sam", "Sys", "sa-pass", kesto::UserType::kSysAdmin, 0},
                {"ua1", "Ulla", "One", "ua1-pass", kesto::UserType::kUserAdmin, 0},
                {"ua2", "Uwe", "Two", "ua2-pass", kesto::UserType::kUserAdmin, 0}};
    }

    void EnableMeshSynchronization()
    {
        Repository()->FindSetting<kesto::SettingsValue<kesto::MeshSynchronization>>("MeshSynchronization")
            ->SetValue(kesto::MeshSynchronization{true});
    }

    std::shared_ptr<kesto::JsonFile> ListFile(const std::string& name)
    {
        auto file = std::make_shared<kesto::JsonFile>(nullptr);
        file->TryInitializationWith(dir / name, true);
        return file;
    }

    Json::Value config;
};

TEST_F(SiteSecretTest, ANewSiteHasASecretThatTheJoinedInstrumentSharesAndTheMeshHoldsBeforeItStarts)
{
    auto a = Make("a.json");
    ASSERT_EQ(a.users->InitializeNewSite(FirstUsers()), 0);
    const std::string secret = a.users->GetLocalUserStore()->GetSiteSecret();
    ASSERT_EQ(secret.size(), kesto::mesh::MeshAuth::kSecretBytes);
    const Json::Value file = ReadJson("a.json");
    EXPECT_EQ(file["site_secret"].asString(), kesto::EncodeBase64(secret));
    EXPECT_EQ(a.mesh->secret, secret);

    // Another new site is another secret.
    auto c = Make("c.json");
    ASSERT_EQ(c.users->InitializeNewSite(FirstUsers()), 0);
    EXPECT_NE(c.users->GetLocalUserStore()->GetSiteSecret(), secret);

    // Joining with the site's list brings the site id and the secret along.
    auto b = Make("b.json");
    ASSERT_EQ(b.users->JoinExistingSiteWithLocalUserList(0, ListFile("a.json")), 0);
    EXPECT_EQ(b.users->GetSiteId(), a.users->GetSiteId());
    EXPECT_EQ(b.users->GetLocalUserStore()->GetSiteSecret(), secret);
    EXPECT_EQ(ReadJson("b.json")["site_secret"].asString(), file["site_secret"].asString());

    // Switched on, both meshes start holding the site's secret.
    EnableMeshSynchronization();
    a.users->UpdateMeshSynchronizationSettings();
    b.users->UpdateMeshSynchronizationSettings();
    EXPECT_EQ(a.mesh->secretAtStart, std::vector<std::string>{secret});
    EXPECT_EQ(b.mesh->secretAtStart, std::vector<std::string>{secret});

    // The secret survives a program start.
    auto again = Make("b.json");
    EXPECT_EQ(again.users->GetLocalUserStore()->GetSiteSecret(), secret);

    // Leaving the site (userless) drops id and secret together.
    b.users->SetUserManagementMode(UserManagementMode::kUserless, true, false);
    EXPECT_EQ(b.users->GetSiteId(), "");
    EXPECT_EQ(b.mesh->secret, "");
    EXPECT_FALSE(ReadJson("b.json").isMember("site_secret"));
}

TEST_F(SiteSecretTest, AListWithoutAReadableSecretLeavesTheMeshWithoutOne)
{
    struct Case {
        const char* what;
        const char* secretMember;
        const char* logLine;
    };
    const std::vector<Case> cases = {
        {"none", "", "The local user list holds no site secret; the mesh stays off"},
        {"not Base64", R"(, "site_secret": "***")", "The site secret of the local user list is not readable"},
        {"too short", R"(, "site_secret": "AAAA")", "The site secret of the local user list is not readable"},
        {"not a text", R"(, "site_secret": 7)", "The local user list holds no site secret; the mesh stays off"},
    };
    for (const Case& c : cases) {
        dir.WriteFile("old.json", std::string(R"({"mode": "user management enabled", "site_id": "site")") +
                                      c.secretMember + R"(, "users": []})");
        kesto::testing::LogCapture log;
        auto old = Make("old.json");
        EXPECT_EQ(old.users->GetLocalUserStore()->GetSiteSecret(), "") << c.what;
        EXPECT_TRUE(log.Contains(c.logLine)) << c.what;
        EXPECT_EQ(old.mesh->secret, "") << c.what;
    }
}

// Joining another site is one step for the mesh: once the old site is left,
// its secret is not handed back while the list still names it; the mesh holds
// none until it is switched on for the joined site.
TEST_F(SiteSecretTest, JoiningASiteNeverHandsTheMeshTheSecretOfTheSiteLeft)
{
    auto a = Make("a.json");
    ASSERT_EQ(a.users->InitializeNewSite(FirstUsers()), 0);
    auto c = Make("c.json");
    ASSERT_EQ(c.users->InitializeNewSite(FirstUsers()), 0);
    const std::string left = c.users->GetLocalUserStore()->GetSiteSecret();
    ASSERT_EQ(c.mesh->secret, left);
    c.mesh->cleared = false;
    c.mesh->secretsAfterClear.clear();

    // The system administrator of the site left joins the other.
    SessionId session = 0;
    ASSERT_EQ(c.users->OpenLoginSession(&session, "sa"), 0);
    ASSERT_EQ(c.users->LogIn(session, "sa-pass"), 0);
    ASSERT_EQ(c.users->JoinExistingSiteWithLocalUserList(session, ListFile("a.json")), 0);
    EXPECT_TRUE(c.mesh->cleared);
    for (const auto& secret : c.mesh->secretsAfterClear) {
        EXPECT_NE(secret, left) << "the mesh was given the secret of the site left";
    }
    EXPECT_EQ(c.mesh->secret, "");

    // Switched on again (a change of the setting counts once accepted).
    auto* mesh = Repository()->FindSetting<kesto::SettingsValue<kesto::MeshSynchronization>>("MeshSynchronization");
    mesh->SetValue(kesto::MeshSynchronization{true});
    mesh->AcceptChange("sa");
    c.users->UpdateMeshSynchronizationSettings();
    EXPECT_EQ(c.mesh->secret, a.users->GetLocalUserStore()->GetSiteSecret());
}

}  // namespace
}  // namespace korvan::user
