#include <gmock/gmock.h>
#include <json/json.h>
#include <sodium.h>

#include "core/CoreTestSupport.h"
#include "kesto-utils/Encoding.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/web/WebServer.h"
#include "korvan-logic/web/WebSync.h"
#include "web/WebTestSupport.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;

// The browser's side of the login: sessions over the real server, passwords
// sealed with libsodium as a browser seals them.
class UserManagerRoutesTest : public core::testing::CoreTest {
protected:
    UserManagerRoutesTest()
    {
        userManager->SetLoginService(loginService);
        userManager->AddUser("op", "op-pass", kesto::UserType::kOperator, "Olga", "Operator");
        userManager->AddUser("web", "web-pass", kesto::UserType::kUserAdmin, "Wendy", "Web");
        userManager->AddUser("other", "other-pass", kesto::UserType::kUserAdmin, "Otto", "Other");
        components->SetAppController(controller);
        controller->ChangeToDomainMenuScreen();
        Run();
        config_["WebServer"]["RestApiPort"] = 0;
        section_ = std::make_unique<settings::configuration::WebServer>(config_, "", "WebServer");
        sync_ = std::make_shared<WebSync>(components);
        server_ = std::make_unique<WebServer>(section_.get(), sync_);
        server_->Start(nullptr);
    }
    ~UserManagerRoutesTest() override
    {
        server_->Stop();
        sync_->Close();
        components->SetAppController(nullptr);
    }

    HttpAnswer Call(const std::string& request)
    {
        auto answer = std::async(std::launch::async, [port = server_->GetPort(), request] {
            return Exchange(port, request);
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
    std::pair<std::string, std::string> Open(const std::string& name)
    {
        const auto answer = Call(Post("/api/user-manager/open-login-session-with-username",
                                      R"({"username":")" + name + R"("})"));
        EXPECT_EQ(answer.status, 200) << answer.body;
        const auto json = Parse(answer.body);
        return {json["loginSessionId"].asString(), json["public_key"].asString()};
    }

    std::string Seal(const std::string& token, const std::string& publicKey, const std::string& password)
    {
        const auto nonce = Call(Get("/api/user-manager/nonce", Bearer(token)));
        EXPECT_EQ(nonce.status, 200);
        const std::string message = Parse(nonce.body)["data"].asString() + password;
        const auto key = kesto::DecodeBase64(publicKey);
        std::vector<unsigned char> sealed(message.size() + crypto_box_SEALBYTES);
        crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                        key.data());
        return kesto::EncodeBase64(kesto::Binary(sealed.begin(), sealed.end()));
    }

    HttpAnswer LogIn(const std::string& token, const std::string& sealed)
    {
        return Call(Post("/api/user-manager/login-with-password", R"({"password":")" + sealed + R"("})",
                         Bearer(token)));
    }

    Json::Value config_;
    std::unique_ptr<settings::configuration::WebServer> section_;
    std::shared_ptr<WebSync> sync_;
    std::unique_ptr<WebServer> server_;
};

TEST_F(UserManagerRoutesTest, ABrowserOpensLogsInAndOutWithASealedPassword)
{
    EXPECT_EQ(Parse(Call(Get("/api/user-manager/login-ready-state")).body)["loginReadyState"], 1);
    const auto [token, key] = Open("web");
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(Parse(Call(Get("/api/user-manager/user-state", Bearer(token))).body)["userState"], 0);

    const auto sealed = Seal(token, key, "web-pass");
    const auto login = LogIn(token, sealed);
    ASSERT_EQ(login.status, 200) << login.body;
    const auto state = Parse(login.body);
    EXPECT_EQ(state["userState"], 1);
    EXPECT_EQ(state["uniqueUserName"], "web");
    EXPECT_EQ(state["firstName"], "Wendy");
    EXPECT_EQ(Parse(Call(Get("/api/user-manager/device-login-state")).body)["status"], 2);

    // The same sealed text again: its nonce is used up.
    EXPECT_EQ(LogIn(token, sealed).body, "Pasword was entered wrong");

    // Another browser's session cannot end this login.
    const auto [other, otherKey] = Open("other");
    EXPECT_EQ(Parse(Call(Post("/api/user-manager/logout-session", "", Bearer(other))).body)["userState"], 0);
    EXPECT_TRUE(userManager->IsAnyUserLoggedIn());

    const auto logout = Call(Post("/api/user-manager/logout-session", "", Bearer(token)));
    EXPECT_EQ(logout.status, 200);
    EXPECT_EQ(Parse(logout.body)["userState"], 0);
    EXPECT_FALSE(userManager->IsAnyUserLoggedIn());
}

TEST_F(UserManagerRoutesTest, RefusalsKeepTheirTexts)
{
    const auto operatorSession = Call(Post("/api/user-manager/open-login-session-with-username",
                                           R"({"username":"op"})"));
    EXPECT_EQ(operatorSession.status, 400);
    EXPECT_EQ(operatorSession.body, "Operators are not allowed to login by web UI");
    EXPECT_EQ(Call(Post("/api/user-manager/open-login-session-with-username", "null")).body,
              R"({"status":"ERROR","code":400,"message":"Missing valid body parameter 'user'"})");
    EXPECT_EQ(Call(Post("/api/user-manager/open-login-session-with-username", "{}")).status, 400)
        << "a missing user name is the caller's fault";
    EXPECT_EQ(Call(Get("/api/user-manager/userless-session")).body, "The ID of the login session is invalid");

    const auto [token, key] = Open("web");
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Call(Get("/api/user-manager/nonce", Bearer(token))).status, 200);
    }
    const auto eleventh = Call(Get("/api/user-manager/nonce", Bearer(token)));
    EXPECT_EQ(eleventh.status, 401);
    EXPECT_EQ(eleventh.body, "The ID of the login session is invalid");
}

}  // namespace
}  // namespace korvan::web
