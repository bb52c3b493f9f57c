#pragma once

// The instrument with a calibrated head, its controller in the menu, the
// archive and audit trail in a real SQLite file and the REST server on a free
// port, for the route tests.

#include <gmock/gmock.h>
#include <json/json.h>
#include <json/writer.h>
#include <map>
#include <sodium.h>
#include <sqlite3.h>

#include "core/CoreTestSupport.h"
#include "user/SealTestSupport.h"
#include "head_generated.h"
#include "kesto-utils/Encoding.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/device/SimulatorManager.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/simple-head-power/ISimpleHeadPower.h"
#include "korvan-logic/settings/DeviceKeys.h"
#include "korvan-logic/settings/SignedArchive.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/sampling/SamplingSummary.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/web/WebServer.h"
#include "korvan-logic/web/WebSync.h"
#include "web/WebTestSupport.h"

namespace korvan::web::testing {

// A calibrated head: sampling allowed, two points.
class CalibratedHead : public core::testing::FakeHeadController {
public:
    std::vector<std::shared_ptr<gas::CalibrationPoint>> GetCalibrationPoints() override { return points; }
    bool IsSamplingAllowed() const override { return allowed; }
    std::optional<gas::Exception> GetLastException() override { return exception; }
    // The certificates the head holds (none until a test gives one); when a
    // test says so, the head is ready at once when turned on.
    std::optional<Json::Value> GetFlowCertificateAsFound() override { return Held(Head::CertificateType::kFlowAsFound); }
    std::optional<Json::Value> GetFlowCertificateAsLeft() override { return Held(Head::CertificateType::kFlowAsLeft); }
    std::optional<Json::Value> GetTimeCertificateAsFound() override { return Held(Head::CertificateType::kTimeAsFound); }
    std::optional<Json::Value> GetTimeCertificateAsLeft() override { return Held(Head::CertificateType::kTimeAsLeft); }
    void TurnOnSimpleHead(PowerStateCallback callback) override
    {
        if (readyAtOnce) {
            callback(SimpleHeadPowerStateId::Ready);
        }
    }
    void SignCertificateAsync(Head::CertificateType type, kesto::UserName) override { signedTypes.push_back(type); }

    std::optional<Json::Value> Held(Head::CertificateType type) const
    {
        const auto found = certificates.find(type);
        return found == certificates.end() ? std::nullopt : std::optional<Json::Value>(found->second);
    }
    std::map<Head::CertificateType, Json::Value> certificates;
    std::vector<Head::CertificateType> signedTypes;
    bool readyAtOnce = false;

    std::vector<std::shared_ptr<gas::CalibrationPoint>> points = {
        std::make_shared<gas::CalibrationPoint>("Lid 1", 100.0F), std::make_shared<gas::CalibrationPoint>("Lid 2", 50.0F)};
    bool allowed = true;
    std::optional<gas::Exception> exception;
};

// The sampling routes over the real server, on the instrument's controller in
// its menu, with the archive in a real SQLite file.
// rows rows of about the length of an instrument's own: a message, a user's
// names and, every third row, a text parameter.
inline void FillTrail(sqlite3* db, std::size_t rows)
{
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* row = nullptr;
    sqlite3_stmt* parameter = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO audittrail VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &row, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO parameters VALUES (?, ?)", -1, &parameter, nullptr);
    for (std::size_t i = 0; i < rows; ++i) {
        const bool withParameter = i % 3 == 0;
        const std::string user = "user" + std::to_string(i % 17);
        const std::string message = "Sampling run started on head " + std::to_string(i % 4);
        sqlite3_bind_int64(row, 1, 1700000000 + static_cast<long long>(i));
        sqlite3_bind_int(row, 2, 1 + static_cast<int>(i % 5));
        sqlite3_bind_int(row, 3, static_cast<int>(i % 5));
        sqlite3_bind_text(row, 4, "Olga", -1, SQLITE_STATIC);
        sqlite3_bind_text(row, 5, "Lindqvist", -1, SQLITE_STATIC);
        sqlite3_bind_text(row, 6, user.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(row, 7, message.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(row, 8, withParameter ? 'S' : ' ');
        sqlite3_step(row);
        sqlite3_reset(row);
        if (withParameter) {
            sqlite3_bind_int64(parameter, 1, sqlite3_last_insert_rowid(db));
            sqlite3_bind_text(parameter, 2, "Lid 2, 100 SLPM, 1000 SL, plate A-17", -1, SQLITE_STATIC);
            sqlite3_step(parameter);
            sqlite3_reset(parameter);
        }
    }
    sqlite3_finalize(row);
    sqlite3_finalize(parameter);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

class RoutesTest : public core::testing::CoreTest {
protected:
    // Called while the fixture is built, with the test's directory.
    using Extend = std::function<void(core::AppComponents::Members&, const std::filesystem::path& directory)>;
    RoutesTest() : RoutesTest(Extend{}) {}
    // extend: adds or replaces members of the registry before it is made.
    explicit RoutesTest(const Extend& extend)
    {
        config_["WebServer"]["RestApiPort"] = 0;
        section_ = std::make_unique<settings::configuration::WebServer>(config_, "", "WebServer");
        store_ = std::make_shared<report::ReportStore>(dir_ / "audit.db");
        core::AppComponents::Members members;
        members.mainloop = mainloop;
        members.anemometerController = anemometer_;
        members.simulatorManager = simulator_;
        members.deviceManager = components->GetDeviceManager();
        members.powerManager = powerManager;
        members.loginService = loginService;
        members.userManager = userManager;
        members.simpleHeadController = head_;
        members.audittrailWriter = audit;
        members.inactivityTimer = timer;
        members.globalStatus = globalStatus;
        members.flashMonitor = flashMonitor;
        members.clockMonitor = clockMonitor;
        members.statusLedController = statusLed;
        members.settings = settings;
        members.reportStore = store_;
        members.samplingArchive = store_;
        members.deviceKeys = keys_;
        if (extend) {
            extend(members, dir_.Path());
        }
        components = std::make_shared<core::AppComponents>(std::move(members));
        powerManager->stateOfCharge = 0.5F;
        MakeController();
        anemometer_->SetUserManager(userManager);
        anemometer_->SetAuditWriter(store_);
        components->SetAppController(controller);
        controller->ChangeToDomainMenuScreen();
        Run();
        sync_ = std::make_shared<WebSync>(components);
        server_ = std::make_unique<WebServer>(section_.get(), sync_);
        server_->Start(nullptr);
    }
    ~RoutesTest() override
    {
        server_->Stop();
        sync_->Close();
        components->SetAppController(nullptr);
        controller.reset();
        Run();
    }

    // Called while the fixture is built: the user manager that writes its rows
    // into the real trail, in place of the one of the core's tests.
    // list: the file the users are kept in (none: they are kept in memory).
    void UseUsersOfTheTrail(core::AppComponents::Members& members, std::shared_ptr<kesto::IJsonFile> list = nullptr)
    {
        userManager = std::make_shared<user::UserManager>(
            locator_, std::move(list), nullptr, store_, nullptr, settings->GetSettingsRepository(),
            std::make_shared<settings::configuration::UserManager>(config_, "", "UserManager"), mainloop);
        userManager->Initialize(nullptr);
        userManager->SetLoginService(loginService);
        members.userManager = userManager;
    }

    // The server again, now with the resource directories of the source tree
    // (the export's stylesheets).
    void RestartWithResources()
    {
        server_->Stop();
        const char* source = std::getenv("KORVAN_SOURCE_DIR");
        locator_->AddResourcePath(std::string(source != nullptr ? source : KORVAN_BUILT_IN_SOURCE_DIR) +
                                  "/korvan-logic/resources");
        server_ = std::make_unique<WebServer>(section_.get(), sync_);
        server_->Start(locator_);
    }

    // source: the loopback address to call from, as another host would.
    HttpAnswer Call(const std::string& request, const char* source = nullptr)
    {
        auto answer = std::async(std::launch::async, [port = server_->GetPort(), request, source] {
            return Exchange(port, request, source);
        });
        return AwaitWithLoop(answer);
    }

    std::string Session(const std::string& name, kesto::UserType type)
    {
        EXPECT_EQ(userManager->AddUser(name, "secret-" + name, type, name, "Web"), 0);
        user::SessionId session = 0;
        EXPECT_EQ(userManager->OpenLoginSession(&session, name), 0);
        EXPECT_EQ(userManager->LogIn(session, "secret-" + name), 0);
        return "Authorization: Bearer " + userManager->GetSessionToken(session).value_or("") + "\r\n";
    }

    static Json::Value Parse(const std::string& text)
    {
        Json::Value value;
        Json::Reader().parse(text, value);
        return value;
    }

    static std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

    // The browser's road: a session opened by name over REST; its token and public key.
    std::pair<std::string, std::string> Open(const std::string& name)
    {
        const auto answer = Call(Post("/api/user-manager/open-login-session-with-username",
                                      R"({"username":")" + name + R"("})"));
        EXPECT_EQ(answer.status, 200) << answer.body;
        const auto json = Parse(answer.body);
        return {json["loginSessionId"].asString(), json["public_key"].asString()};
    }

    // A fresh nonce of the session followed by the text, sealed to the session's key.
    std::string Seal(const std::string& token, const std::string& publicKey, const std::string& text)
    {
        const auto nonce = Call(Get("/api/user-manager/nonce", Bearer(token)));
        EXPECT_EQ(nonce.status, 200);
        const std::string message = Parse(nonce.body)["data"].asString() + text;
        return korvan::testing::SealedTo(kesto::DecodeBase64(publicKey), message);
    }

    // The body of a settings approval (status true) or rejection, with the
    // name and the password sealed for the session.
    std::string Credentials(const std::pair<std::string, std::string>& session, const std::string& name,
                            const std::string& password, bool status)
    {
        return std::string(R"({"status":)") + (status ? "true" : "false") + R"(,"reason":"checked","uniqueUserName":")" +
               name + R"(","authorization":")" + Seal(session.first, session.second, password) + R"("})";
    }

    // A user of that type logged in through the browser's road: token and public key.
    std::pair<std::string, std::string> LoggedIn(const std::string& name, kesto::UserType type)
    {
        EXPECT_EQ(userManager->AddUser(name, "secret-" + name, type, name, "Web"), 0);
        auto session = Open(name);
        const auto login = Call(Post("/api/user-manager/login-with-password",
                                     R"({"password":")" + Seal(session.first, session.second, "secret-" + name) +
                                         R"("})",
                                     Bearer(session.first)));
        EXPECT_EQ(login.status, 200) << login.body;
        return session;
    }

    // An archive of these members (name, text) signed with keys of the caller's choosing.
    std::string ArchiveSignedWith(const settings::DeviceKeys& keys,
                                  const std::vector<std::pair<std::string, std::string>>& members)
    {
        const auto folder = dir_.Path() / "foreign";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::vector<std::string> paths;
        for (const auto& [name, text] : members) {
            kesto::WriteToFile((folder / name).string(), text);
            paths.push_back((folder / name).string());
        }
        const std::string zip = (folder / "archive.zip").string();
        const settings::SignedArchive archive(zip);
        EXPECT_TRUE(archive.CopyFilesToArchive(paths));
        EXPECT_TRUE(archive.CreateAndAddSignature(keys));
        return kesto::ReadFileToString(zip).value_or("");
    }

    // Another site's user list (a system administrator "sx", user
    // administrators "ux1" and "ux2", each name followed by suffix), in an
    // export signed with keys this instrument trusts.
    std::string OtherSiteExport(const std::string& suffix = "")
    {
        user::UserManager other(mainloop, nullptr);
        other.SetUserManagementMode(user::UserManagementMode::kUserless, true, false);
        EXPECT_EQ(other.InitializeNewSite({{"sx" + suffix, "Sam", "X", "sx-pass", kesto::UserType::kSysAdmin, 0},
                                           {"ux1" + suffix, "Ulla", "X", "ux1-pass", kesto::UserType::kUserAdmin, 0},
                                           {"ux2" + suffix, "Uwe", "X", "ux2-pass", kesto::UserType::kUserAdmin, 0}}),
                  0);
        return ArchiveSignedWith(*keys_, {{"local-user-list.json",
                                           Json::writeString(Json::StreamWriterBuilder(),
                                                             other.GetLocalUserStore()->GetList()->Serialize())},
                                          {"instrument-versions.json", R"({"Versions":{}})"}});
    }

    // This instrument's user list as it stands, in an export it signed.
    std::string OwnUserListExport()
    {
        return ArchiveSignedWith(*keys_, {{"local-user-list.json",
                                           Json::writeString(Json::StreamWriterBuilder(),
                                                             userManager->GetLocalUserStore()->GetList()->Serialize())},
                                          {"instrument-versions.json", R"({"Versions":{}})"}});
    }

    std::size_t ArchiveRun()
    {
        WritableSamplingStatus status;
        status.SetParameters(std::chrono::seconds(0), 100.0F, head_->points[0], std::chrono::seconds(0), 0);
        EXPECT_TRUE(store_->AddSampling(SamplingSummary(status, "SN-77", "Lab 3", {}, "", "UTC", kesto::UserType::kOperator)));
        std::vector<SamplingSummary> newest;
        EXPECT_TRUE(store_->GetSamplings(newest, false, 1, 0));
        return store_->GetTotalEntryCount();
    }

    std::shared_ptr<CalibratedHead> head_ = std::make_shared<CalibratedHead>();
    kesto::testing::TempDir dir_;
    std::shared_ptr<report::ReportStore> store_;
    std::shared_ptr<FileLocator> locator_ =
        std::make_shared<FileLocator>(FileLocator::Paths{dir_ / "config", dir_.Path().string(), ""});
    std::shared_ptr<settings::DeviceKeys> keys_ = [] {
        kesto::Binary publicKey(crypto_sign_PUBLICKEYBYTES);
        kesto::Binary secretKey(crypto_sign_SECRETKEYBYTES);
        crypto_sign_keypair(publicKey.data(), secretKey.data());
        return std::make_shared<settings::DeviceKeys>(secretKey, publicKey);
    }();
    std::shared_ptr<AnemometerController> anemometer_ = std::make_shared<AnemometerController>(
        mainloop, std::make_shared<PellanCommands>(), std::make_shared<PellanDataTypeConverter>());
    // Not initialised: an instrument with a real head.
    std::shared_ptr<SimulatorManager> simulator_ = std::make_shared<SimulatorManager>();
    Json::Value config_;
    std::unique_ptr<settings::configuration::WebServer> section_;
    std::shared_ptr<WebSync> sync_;
    std::unique_ptr<WebServer> server_;
};

}  // namespace korvan::web::testing
