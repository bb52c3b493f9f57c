#pragma once

// The whole program as it is built away from the instrument (simulated head,
// simulated power hardware, the real report store, the screen in a window, on
// virtual time) with the head switched on, by default on the menu screen with a
// REST server of the test's own on a free port, for the procedures that are
// started and followed over REST or from the program's own screens.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtkmm/window.h>
#include <json/json.h>

#include "kesto-hal/GpioFake.h"
#include "kesto-utils/SystemCommandHelper.h"
#include "kesto-utils/TaskContext.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "kesto-utils/testing/TempDir.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/Factory.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/AppState.h"
#include "korvan-logic/gas/SimpleHeadController.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/WebServer.h"
#include "korvan-logic/web/WebSync.h"
#include "local_ui/UiTestSupport.h"
#include "user/SealTestSupport.h"
#include "web/WebTestSupport.h"

namespace korvan::testing {

using namespace std::chrono_literals;

// What stands ready once the program has started, beside the head.
struct ProgramStart {
    bool menu = true;    // the menu screen shown
    bool server = true;  // the REST server listening
};

class ServiceProgramFixture : public ::testing::Test {
protected:
    // configuration: the application configuration's text; "@DIR@" stands for
    // the test's directory. The head is switched on and ready in any case.
    void StartProgram(const std::string& configuration, ProgramStart start = {})
    {
        kesto::SystemCommandHelper::SetRunner(runner);
        std::string text = configuration;
        for (auto at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@")) {
            text.replace(at, 5, dir.Path().string());
        }
        dir.WriteFile("korvan-app-logger.conf", "* GLOBAL:\n   TO_FILE = false\n   TO_STANDARD_OUTPUT = false\n");
        dir.WriteFile("korvan-app-config.json", text);
        dir.WriteFile("buzzer", "");
        machine.WriteFile("cpuinfo", "flags\t\t: fpu hypervisor\n");
        std::filesystem::create_directories(machine.Path() / "proc");
        std::filesystem::rename(machine.Path() / "cpuinfo", machine.Path() / "proc/cpuinfo");
        hardware.machineRootDirectory = machine.Path().string();
        hardware.cpuGovernorPath = machine / "scaling_governor";
        hardware.gpioController = std::make_shared<kesto::GpioControllerFake>();
        factory = std::make_unique<Factory>(mainloop, nullptr,
                                            local_ui::testing::MakeResourceLocator(dir.Path().string()), hardware);
        factory->Init();
        factory->GetScreen()->SetMonotonicClock([loop = mainloop.get()] { return loop->GetMonotonicSeconds(); });
        window.set_default_size(320, 240);
        window.add(*factory->GetScreen());
        window.show_all();
        Advance(2s);
        SwitchHeadOn();
        if (start.menu) {
            Controller().ChangeToDomainMenuScreen();
            Advance(0s);
            ASSERT_EQ(Domain(), "MenuScreen");
        }
        if (start.server) {
            StartServer();
        }
    }
    void StartServer()
    {
        webConfiguration["WebServer"]["RestApiPort"] = 0U;
        webSection = std::make_unique<settings::configuration::WebServer>(webConfiguration, "", "WebServer");
        webSync = std::make_shared<web::WebSync>(factory->GetAppComponents());
        server = std::make_unique<web::WebServer>(webSection.get(), webSync);
        server->Start(nullptr);
        ASSERT_NE(server->GetPort(), 0);
    }
    void TearDown() override
    {
        if (server) {
            server->Stop();
        }
        if (webSync) {
            webSync->Close();
        }
        window.remove();
        factory.reset();
        kesto::testing::RunUntilIdle();
        kesto::SystemCommandHelper::SetRunner(nullptr);
    }

    // A user of that type, logged in as a browser logs in; its Bearer header line.
    std::string LogIn(const std::string& name, kesto::UserType type)
    {
        const auto users = factory->GetAppComponents()->GetUserManager();
        EXPECT_EQ(users->AddUser(name, "Secret-Pass-1", type, "Sam", "Service"), 0);
        user::SessionId session = 0;
        EXPECT_EQ(users->OpenLoginSession(&session, name), 0);
        EXPECT_EQ(users->LogIn(session, "Secret-Pass-1"), 0);
        lastSession = session;
        const auto token = users->GetSessionToken(session);
        EXPECT_TRUE(token.has_value());
        return "Authorization: Bearer " + token.value_or("") + "\r\n";
    }

    // A user added before logs in as a browser does, over the REST port: a
    // session opened by name, then the password sealed to the session's key
    // with a nonce of it. The answer of the last step taken.
    web::testing::HttpAnswer LogInOverRest(const std::string& name)
    {
        const auto opened =
            Post("/api/user-manager/open-login-session-with-username", R"({"username":")" + name + R"("})");
        Json::Value session;
        if (opened.status != 200 || !Json::Reader().parse(opened.body, session)) {
            return opened;
        }
        const std::string token = session["loginSessionId"].asString();
        const std::string bearer = "Authorization: Bearer " + token + "\r\n";
        Json::Value nonce;
        const auto users = factory->GetAppComponents()->GetUserManager();
        const auto id = users->ResolveSessionToken(token);
        const auto key = id ? users->GetSessionPublicKey(*id) : std::nullopt;
        if (!Json::Reader().parse(Get("/api/user-manager/nonce", bearer).body, nonce) || !key) {
            ADD_FAILURE() << "no nonce or key for " << name;
            return opened;
        }
        const std::string sealed = korvan::testing::SealedTo(*key, nonce["data"].asString() + "Secret-Pass-1");
        return Post("/api/user-manager/login-with-password", R"({"password":")" + sealed + R"("})", bearer);
    }

    // Nobody touching the screen, the instrument takes a web login again
    // within limit (virtual time), and a user added now logs in over REST.
    // sawError, when given, tells whether the error screen came on the way.
    bool NextUserLogsInWithin(const std::string& name, kesto::UserType type, kesto::Duration limit,
                              bool* sawError = nullptr)
    {
        const auto users = factory->GetAppComponents()->GetUserManager();
        EXPECT_EQ(users->AddUser(name, "Secret-Pass-1", type, "Nat", "Next"), 0);
        bool error = false;
        const bool ready = AdvanceUntil(
            [&] {
                error = error || Domain() == "Error";
                return Controller().GetLoginReadyState() == 1;
            },
            limit);
        if (sawError != nullptr) {
            *sawError = error;
        }
        const auto answer = ready ? LogInOverRest(name) : web::testing::HttpAnswer{};
        EXPECT_EQ(answer.status, 200) << Domain() << " " << State() << ": " << answer.body;
        return ready && answer.status == 200;
    }

    void LogOut(user::SessionId session)
    {
        EXPECT_EQ(factory->GetAppComponents()->GetUserManager()->LogOut(session), 0);
    }

    void Advance(kesto::Duration span)
    {
        mainloop->Advance(span);
        local_ui::testing::Pump();
    }
    // Moves virtual time on to the next whole second.
    void AdvanceToWholeSecond()
    {
        const auto now = mainloop->Now();
        const auto rest = now % std::chrono::seconds(1);
        if (rest != kesto::Duration::zero()) {
            Advance(std::chrono::seconds(1) - rest);
        }
    }
    // Advances a quarter second at a time, up to limit, until the predicate
    // holds; taken, when given, gets the virtual time that took.
    template <class Predicate>
    bool AdvanceUntil(Predicate predicate, kesto::Duration limit, kesto::Duration* taken = nullptr)
    {
        kesto::Duration spent{0};
        for (; !predicate() && spent < limit; spent += 250ms) {
            Advance(250ms);
        }
        if (taken != nullptr) {
            *taken = spent;
        }
        return predicate();
    }
    // The head is switched on and asked for its state once, as the head's
    // initialisation does, so that what starts next finds it ready.
    void SwitchHeadOn()
    {
        const auto head = Head();
        head->TurnOnSimpleHead([](SimpleHeadPowerStateId) {});
        ASSERT_TRUE(AdvanceUntil(
            [&head] {
                const auto power = head->GetSimpleHeadPower();
                return power && power->GetStateId() == SimpleHeadPowerStateId::Ready && power->IsStateEntered() &&
                       !head->IsAsyncJobRunning();
            },
            30s));
        ASSERT_TRUE(head->GetSimpleHeadState().has_value());
    }
    // One request to the REST port, the main loop running meanwhile.
    web::testing::HttpAnswer Send(const std::string& request)
    {
        const std::uint16_t port = server->GetPort();
        auto answer = std::async(std::launch::async,
                                 [port, request] { return web::testing::Exchange(port, request); });
        auto result = web::testing::AwaitWithLoop(answer);
        Advance(0s);
        return result;
    }
    web::testing::HttpAnswer Get(const std::string& target, const std::string& headers = "")
    {
        return Send(web::testing::Get(target, headers));
    }
    web::testing::HttpAnswer Post(const std::string& target, const std::string& body, const std::string& headers = "")
    {
        return Send(web::testing::Post(target, body, "Content-Type: application/json\r\n" + headers));
    }

    std::vector<std::string> Audited(const std::string& message) const
    {
        std::vector<report::IReportStore::Entry> entries;
        factory->GetReportStore()->GetEntries(entries, true, 0, 0);
        std::vector<std::string> parameters;
        for (const auto& entry : entries) {
            if (entry.message == message) {
                parameters.push_back(entry.parameter);
            }
        }
        return parameters;
    }
    // Every entry as "message|parameter" lines, oldest first.
    std::string AllAudited() const
    {
        std::vector<report::IReportStore::Entry> entries;
        factory->GetReportStore()->GetEntries(entries, true, 0, 0);
        std::string all;
        for (const auto& entry : entries) {
            all += entry.message + "|" + entry.parameter + "\n";
        }
        return all;
    }
    std::string Svg(const std::string& screen) const
    {
        return factory->GetSvgScreenRepository()->GetScreen(screen)->GetFinalSVGData();
    }
    bool Shown(const std::string& screen, const std::string& layer) const
    {
        const std::string svg = Svg(screen);
        const auto at = svg.find("id=\"" + layer + "\"");
        return at != std::string::npos &&
               svg.substr(at, svg.find('>', at) - at).find("display:inline") != std::string::npos;
    }
    // What a touch or a key at the window does, its author fixed as the
    // window fixes it, its rows committed together.
    template <class Act>
    void AsTouch(Act act)
    {
        {
            const auto store = factory->GetReportStore();
            const report::EntryBatch batch(store.get());
            std::optional<kesto::TaskContext::Scope> scope;
            if (auto author = report::ScreenActAuthor(store.get())) {
                scope.emplace(std::move(author));
            }
            act();
        }
        Advance(0s);
    }
    void Touch(const std::string& screen, int x, int y)
    {
        AsTouch([&] { factory->GetSvgScreenRepository()->GetScreen(screen)->Callback({x, y}); });
    }
    std::string Recorded(const std::string& file) const
    {
        std::ifstream in(dir.Path() / file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::shared_ptr<gas::SimpleHeadController> Head() const { return factory->GetSimpleHeadController(); }
    core::AppController& Controller() const { return *factory->GetAppController(); }
    std::string State() const { return Controller().GetCurrentState()->GetName(); }
    std::string Domain() const { return Controller().GetCurrentDomainName(); }

    std::shared_ptr<kesto::testing::RecordingCommandRunner> runner =
        std::make_shared<kesto::testing::RecordingCommandRunner>();
    kesto::testing::TempDir dir;
    kesto::testing::TempDir machine;
    std::shared_ptr<kesto::testing::VirtualTimeMainloop> mainloop =
        std::make_shared<kesto::testing::VirtualTimeMainloop>();
    Factory::Hardware hardware;
    std::unique_ptr<Factory> factory;
    Gtk::Window window;
    Json::Value webConfiguration;
    std::unique_ptr<settings::configuration::WebServer> webSection;
    std::shared_ptr<web::WebSync> webSync;
    std::unique_ptr<web::WebServer> server;
    user::SessionId lastSession = 0;
};

}  // namespace korvan::testing
