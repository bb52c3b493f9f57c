#pragma once

// The fixture of the web server's tests: a real server on a free port with a
// real report store, user manager and hand-off, driven over the network.
#include "korvan-logic/web/WebServer.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <cstdio>
#include <random>
#include <thread>
#include <tuple>

#include "kesto-utils/FileUtils.h"
#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/StringUtils.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/ILoginService.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/util/IDevicePowerState.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/web/BaseApi.h"
#include "korvan-logic/web/Dtos.h"
#include "korvan-logic/web/WebSync.h"
#include "web/HostNames.h"
#include "web/WebTestSupport.h"


// Named, not anonymous: every test file of the suite must see one fixture.
namespace korvan::web::servertest {

using namespace korvan::web::testing;

class PowerOn final : public util::IDevicePowerState {
public:
    DeviceState GetDeviceState() override { return state; }
    DeviceState state = DeviceState::On;
};

// The instrument's login as the report store sees it.
class InstrumentLogin : public user::ILoginService {
public:
    bool IsLoggedOut() override { return session == 0; }
    bool IsLoggedIn() override { return session != 0; }
    void RegisterLoginWithSessionId(user::SessionId id) override { session = id; }
    void RegisterLogoutWithSessionId(user::SessionId) override { session = 0; }
    user::SessionId GetSessionId() override { return session; }
    user::SessionId session = 0;
};

class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store_ = std::make_shared<report::ReportStore>(dir_ / "audit.db");
        users_ = std::make_shared<user::UserManager>(mainloop_);
        store_->SetUserSources(login_, users_);
        core::AppComponents::Members members;
        members.mainloop = mainloop_;
        members.userManager = users_;
        members.reportStore = store_;
        members.devicePowerState = power_;
        components_ = std::make_shared<core::AppComponents>(members);
        sync_ = std::make_shared<WebSync>(components_);
        config_["WebServer"]["RestApiPort"] = 0;
        section_ = std::make_unique<settings::configuration::WebServer>(config_, "", "WebServer");
    }

    void TearDown() override
    {
        if (server_) {
            server_->Stop();
        }
        sync_->Close();
    }

    // With a locator, uploads are stored in its temporary directory.
    void StartServer(EndpointList rows, WebServer::Limits limits = {}, std::shared_ptr<FileLocator> locator = nullptr)
    {
        server_ = std::make_unique<WebServer>(section_.get(), sync_);
        server_->AddEndpoints(std::move(rows));
        server_->SetLimits(limits);
        server_->Start(locator);
        ASSERT_NE(server_->GetPort(), 0);
    }

    HttpAnswer Call(const std::string& request)
    {
        auto answer = std::async(std::launch::async, [port = server_->GetPort(), request] {
            return Exchange(port, request);
        });
        return AwaitWithLoop(answer);
    }

    // A logged-in browser session of a new user; its Bearer token.
    std::string BrowserSession(const std::string& name, kesto::UserType type)
    {
        EXPECT_EQ(users_->AddUser(name, "secret-" + name, type, name, "Web"), 0);
        user::SessionId session = 0;
        EXPECT_EQ(users_->OpenLoginSession(&session, name), 0);
        EXPECT_EQ(users_->LogIn(session, "secret-" + name), 0);
        return users_->GetSessionToken(session).value_or("");
    }

    std::size_t AuditCount() { return store_->GetTotalEntryCount(); }

    // With every connection taken by held (oldest first), each new client is
    // served and the one that has waited longest gives way to it. The first
    // client keeps its connection, so that the second still finds every one
    // taken (a client that leaves would free a place, and the next one would
    // then be served without anybody giving way).
    void ExpectTheLongestWaitingGiveWay(const std::vector<int>& held)
    {
        const int kept = Connect(server_->GetPort());
        EXPECT_EQ(Ask(kept, Get("/test/open")).body, "OK");
        EXPECT_TRUE(PeerClosed(held[0])) << "the one that waited longest";
        EXPECT_EQ(Call(Get("/test/open")).body, "OK");
        EXPECT_TRUE(PeerClosed(held[1]));
        for (const int fd : held) {
            ::close(fd);
        }
        ::close(kept);
    }

    // One request on an open connection, answered while the loop runs.
    HttpAnswer Ask(int fd, const std::string& request)
    {
        auto answer = std::async(std::launch::async, [fd, request] {
            SendAll(fd, request);
            return ReadAnswer(fd);
        });
        return AwaitWithLoop(answer);
    }

    std::shared_ptr<FileLocator> Locator()
    {
        return std::make_shared<FileLocator>(FileLocator::Paths{dir_ / "config", dir_.Path().string(), ""});
    }

    // An open route taking uploads of up to 32 MiB; it answers the size it got.
    static Endpoint OpenUpload()
    {
        auto upload = Row(Method::kPost, "/test/upload", "Upload", Auth::kOpen, [](core::AppComponents*, const Request& request) {
            return Response::Text(200, std::to_string(std::filesystem::file_size(request.bodyFile)));
        });
        upload.body = {"body", BodyKind::kUpload, "binary", 32 * 1024 * 1024};
        return upload;
    }

    static Endpoint Row(Method method, std::string path, std::string name, Auth auth, Work work)
    {
        Endpoint row;
        row.method = method;
        row.path = std::move(path);
        row.name = std::move(name);
        row.auth = auth;
        row.work = std::move(work);
        return row;
    }

    kesto::testing::TempDir dir_;
    std::shared_ptr<kesto::glib::Mainloop> mainloop_ = std::make_shared<kesto::glib::Mainloop>();
    std::shared_ptr<report::ReportStore> store_;
    std::shared_ptr<user::UserManager> users_;
    std::shared_ptr<InstrumentLogin> login_ = std::make_shared<InstrumentLogin>();
    std::shared_ptr<PowerOn> power_ = std::make_shared<PowerOn>();
    std::shared_ptr<core::AppComponents> components_;
    std::shared_ptr<WebSync> sync_;
    Json::Value config_;
    std::unique_ptr<settings::configuration::WebServer> section_;
    std::unique_ptr<WebServer> server_;
    std::atomic<int> worksRun_{0};
};

inline Work Answer(std::atomic<int>& counter, std::string text)
{
    return [&counter, text](core::AppComponents*, const Request&) {
        ++counter;
        return Response::Text(200, text);
    };
}

}  // namespace korvan::web::servertest
