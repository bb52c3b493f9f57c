#pragma once

// The fixture of the user routes' tests: the instrument as a program start
// builds it, with the real REST server, driven as a browser drives it.
#include <gmock/gmock.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "core/CoreTestSupport.h"
#include "user/SealTestSupport.h"
#include "kesto-utils/Encoding.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/Slapd.h"
#include "kesto-utils/testing/TempDir.h"
#include "kesto-settings/SettingsValue.h"
#include "korvan-logic/user/ActiveDirectory.h"
#include "korvan-logic/user/DeviceTokens.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/PreparedPasswordHashes.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/web/WebServer.h"
#include "korvan-logic/web/WebSync.h"
#include "web/WebTestSupport.h"

namespace korvan::web::userroutes {

using namespace korvan::web::testing;

// The browser's side of the login: sessions over the real server, passwords
// sealed with libsodium as a browser seals them.
class UserManagerRoutesTest : public core::testing::CoreTest {
protected:
    UserManagerRoutesTest()
    {
        config_["WebServer"]["RestApiPort"] = 0;
        config_["UserManager"]["AllowServiceEngineerTokenCreationForUserAdmin"] = true;
        // Service tokens are signed: the instrument holds the key pair.
        kesto::Binary publicKey(crypto_sign_PUBLICKEYBYTES);
        kesto::Binary secretKey(crypto_sign_SECRETKEYBYTES);
        crypto_sign_keypair(publicKey.data(), secretKey.data());
        config_["UserManager"]["ServiceKey"] = kesto::BinaryToHexString(publicKey);
        config_["UserManager"]["ServicePrivateKey"] = kesto::BinaryToHexString(secretKey);
        section_ = std::make_unique<settings::configuration::WebServer>(config_, "", "WebServer");
        userSection_ = std::make_shared<settings::configuration::UserManager>(config_, "", "UserManager");
        StartInstrument();
        userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, true, true);
        userManager->AddUser("op", "op-pass", kesto::UserType::kOperator, "Olga", "Operator");
        userManager->AddUser("web", "web-pass", kesto::UserType::kUserAdmin, "Wendy", "Web");
        userManager->AddUser("other", "other-pass", kesto::UserType::kUserAdmin, "Otto", "Other");
        // The mode change ended every session: the instrument starts over in its menu.
        controller->ChangeToDomainMenuScreen();
        Run();
    }
    ~UserManagerRoutesTest() override { StopInstrument(); }

    // The instrument as a program start builds it: the user list from its file,
    // the controller in the menu, the REST server on a free port.
    void StartInstrument()
    {
        auto list = std::make_shared<kesto::JsonFile>(nullptr);
        list->TryInitializationWith(dir_ / "local-user-list.json", true);
        list->SetWritableFile(dir_ / "local-user-list.json");
        // The directory's CA certificate goes to the temporary directory of the locator.
        std::filesystem::create_directories(dir_ / "config");
        auto locator = std::make_shared<FileLocator>(FileLocator::Paths{dir_ / "config", dir_.Path().string(), ""});
        userManager = std::make_shared<user::UserManager>(
            locator, list, nullptr, audit, [status = globalStatus] { status->RequestRefresh(); },
            settings->GetSettingsRepository(), userSection_, mainloop);
        // As a start takes them: the counts of wrong web passwords from their
        // file, on the instrument's clock, before the mode is set.
        if (instrumentClock_) {
            userManager->SetMonotonicClock(instrumentClock_);
        }
        auto counts = std::make_shared<kesto::JsonFile>(nullptr);
        counts->TryInitializationWith(dir_ / "web-login-counts.json", true);
        counts->SetWritableFile(dir_ / "web-login-counts.json");
        userManager->SetWebLoginCountsFile(counts);
        userManager->Initialize(nullptr);
        userManager->SetLoginService(loginService);
        // The key of the device tokens is kept across restarts, as the key file keeps it.
        userManager->SetDeviceTokenKey(tokenKey_);
        core::AppComponents::Members members;
        members.mainloop = mainloop;
        members.deviceManager = components->GetDeviceManager();
        members.powerManager = powerManager;
        members.loginService = loginService;
        members.userManager = userManager;
        members.simpleHeadController = head;
        members.audittrailWriter = audit;
        members.inactivityTimer = timer;
        members.globalStatus = globalStatus;
        members.flashMonitor = flashMonitor;
        members.clockMonitor = clockMonitor;
        members.statusLedController = statusLed;
        members.settings = settings;
        components = std::make_shared<core::AppComponents>(std::move(members));
        MakeController();
        components->SetAppController(controller);
        controller->ChangeToDomainMenuScreen();
        Run();
        sync_ = std::make_shared<WebSync>(components);
        server_ = std::make_unique<WebServer>(section_.get(), sync_);
        server_->Start(nullptr);
    }

    void StopInstrument()
    {
        server_->Stop();
        sync_->Close();
        components->SetAppController(nullptr);
        controller.reset();
        Run();
    }

    // source: the loopback address to call from, as another host would.
    HttpAnswer Call(const std::string& request, const char* source = nullptr)
    {
        auto answer = std::async(std::launch::async, [port = server_->GetPort(), request, source] {
            return Exchange(port, request, source);
        });
        return AwaitWithLoop(answer);
    }

    static Json::Value Parse(const std::string& text)
    {
        Json::Value value;
        Json::Reader().parse(text, value);
        return value;
    }

    static std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

    // Opens a session by name: its token and public key.
    std::pair<std::string, std::string> Open(const std::string& name, const char* source = nullptr)
    {
        const auto answer = Call(Post("/api/user-manager/open-login-session-with-username",
                                      R"({"username":")" + name + R"("})"),
                                 source);
        EXPECT_EQ(answer.status, 200) << answer.body;
        const auto json = Parse(answer.body);
        return {json["loginSessionId"].asString(), json["public_key"].asString()};
    }

    std::string Seal(const std::string& token, const std::string& publicKey, const std::string& password)
    {
        const auto nonce = Call(Get("/api/user-manager/nonce", Bearer(token)));
        EXPECT_EQ(nonce.status, 200);
        const std::string message = Parse(nonce.body)["data"].asString() + password;
        return korvan::testing::SealedTo(kesto::DecodeBase64(publicKey), message);
    }

    // cookie: the device token a browser sends back ("name=value"), if any.
    HttpAnswer LogIn(const std::string& token, const std::string& sealed, const char* source = nullptr,
                     const std::string& cookie = {})
    {
        return Call(Post("/api/user-manager/login-with-password", R"({"password":")" + sealed + R"("})",
                         Bearer(token) + (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n")),
                    source);
    }

    // The device token an answer gives, as the browser sends it back.
    static std::string DeviceCookie(const HttpAnswer& answer)
    {
        const auto setCookie = answer.Header("set-cookie");
        return setCookie.substr(0, setCookie.find(';'));
    }

    // A service engineer's user key made over the route by the user
    // administrator logged in on the session (token, key): its image, empty
    // when none was made.
    kesto::Binary MakeKey(const std::pair<std::string, std::string>& admin, const std::string& name,
                          const std::string& firstName, const std::string& lastName, const std::string& password)
    {
        const auto made = Call(Post("/api/user-manager/create-web-token",
                                    R"({"uniqueUserName":")" + name + R"(","firstName":")" + firstName +
                                        R"(","lastName":")" + lastName +
                                        R"(","type":4,"allowedModels":2,"trainingExpiration":4102444800,"password":")" +
                                        Seal(admin.first, admin.second, password) + R"("})",
                                    Bearer(admin.first)));
        EXPECT_EQ(made.status, 200) << made.body;
        return kesto::DecodeBase64(Parse(made.body)["binaryData"].asString());
    }

    // Opens a session with a user key's image and logs it in with the key's
    // password: the login's answer.
    HttpAnswer LogInWithKey(const kesto::Binary& image, const std::string& password)
    {
        const auto opened = Call(Post("/api/user-manager/open-login-session-with-token",
                                      std::string(image.begin(), image.end()),
                                      "Content-Type: application/octet-stream\r\n"));
        EXPECT_EQ(opened.status, 200) << opened.body;
        const auto session = Parse(opened.body);
        const auto token = session["loginSessionId"].asString();
        return LogIn(token, Seal(token, session["public_key"].asString(), password));
    }

    // Opens a session by name and logs it in: its token and public key.
    std::pair<std::string, std::string> LoggedIn(const std::string& name, const std::string& password)
    {
        auto session = Open(name);
        const auto login = LogIn(session.first, Seal(session.first, session.second, password));
        EXPECT_EQ(login.status, 200) << login.body;
        return session;
    }

    // Logs the session out; the instrument goes over its start-up warnings
    // back to its menu, where the next login finds it.
    void LogOut(const std::string& token)
    {
        const auto answer = Call(Post("/api/user-manager/logout-session", "", Bearer(token)));
        EXPECT_EQ(answer.status, 200) << answer.body;
        controller->ChangeToDomainMenuScreen();
        Run();
    }

    HttpAnswer Put(const std::string& path, const std::string& body, const std::string& headers)
    {
        return Call("PUT " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n" + headers + "\r\n" + body);
    }

    std::vector<std::string> AuditMessages() const
    {
        std::vector<std::string> messages;
        for (const auto& entry : audit->Entries()) {
            messages.push_back(entry.message);
        }
        return messages;
    }

    kesto::testing::TempDir dir_;
    kesto::Binary tokenKey_ = user::DeviceTokens::RandomKey();
    // The monotonic clock of the instruments started from now on (empty: the real one).
    std::function<kesto::Duration()> instrumentClock_;
    Json::Value config_;
    std::unique_ptr<settings::configuration::WebServer> section_;
    std::shared_ptr<settings::configuration::UserManager> userSection_;
    std::shared_ptr<WebSync> sync_;
    std::unique_ptr<WebServer> server_;
};

}  // namespace korvan::web::userroutes
