/*
 * Drives the password-checking web routes end to end and holds their answers against three other
 * records: the rows in the audit trail, the refusal lines in the log and the types the head
 * reports as signed. The fixture builds a real user manager on a clock that moves when a test adds
 * to it, so a wait ends where the test says so. A session is a pair of token and public key; a
 * password is sealed with both and the token travels as bearer. Order matters throughout: wrong
 * passwords first, then the refused right one, then time moves on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "head_generated.h"
#include "kesto-utils/Encoding.h"
#include "kesto-utils/testing/LogCapture.h"
#include "korvan-logic/user/UserManager.h"
#include "web/endpoints/RoutesTestSupport.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;

// The routes that check a password besides the login (the settings approval
// and the certificates' signatures) over the real server, with a user manager
// that writes its rows into the recorded trail and a virtual clock.
class PasswordRoutesTest : public RoutesTest {
protected:
    // The user manager is made inside the callback, which the base constructor has run by the time
    // the body below uses it. The clock waits for that body because now_ is initialized after the
    // base class: read any earlier, it would hold no value yet.
    PasswordRoutesTest() :
        RoutesTest([this](core::AppComponents::Members& members, const std::filesystem::path&) {
            // Service engineers' tokens are signed: the instrument holds the key pair.
            kesto::Binary publicKey(crypto_sign_PUBLICKEYBYTES);
            kesto::Binary secretKey(crypto_sign_SECRETKEYBYTES);
            crypto_sign_keypair(publicKey.data(), secretKey.data());
            // The settings go into config_ before the configuration object is made from it. Both
            // halves of one fresh key pair are stored as hex, so a token signed with the private
            // half matches the public one.
            config_["UserManager"]["AllowServiceEngineerTokenCreationForUserAdmin"] = true;
            config_["UserManager"]["ServiceKey"] = kesto::BinaryToHexString(publicKey);
            config_["UserManager"]["ServicePrivateKey"] = kesto::BinaryToHexString(secretKey);
            userManager = std::make_shared<user::UserManager>(
                nullptr, nullptr, nullptr, audit, nullptr, nullptr,
                std::make_shared<settings::configuration::UserManager>(config_, "", "UserManager"), mainloop);
            userManager->Initialize(nullptr);
            userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, false, false);
            members.userManager = userManager;
        })
    {
        userManager->SetMonotonicClock([this] { return now_; });
    }

    // Seals the password anew at each call, with the session's token (first) and public key
    // (second), and sends the same token as bearer. A test that must send one sealed text twice
    // can't use this and builds its request itself.
    HttpAnswer Sign(const std::string& path, const std::pair<std::string, std::string>& session,
                    const std::string& name, const std::string& password)
    {
        return Call(Post(path,
                         R"({"uniqueUserName":")" + name + R"(","encryptedPassword":")" +
                             Seal(session.first, session.second, password) + R"("})",
                         Bearer(session.first)));
    }

    // Read through the captured this at each query of the clock, so adding to it takes effect at
    // once. It stands still otherwise: however slow the machine, no wait runs out between two
    // calls.
    kesto::Duration now_ = std::chrono::hours(1);
};

// A signature is answered success only for a certificate the head holds
// unsigned; for one it lacks, the answer is a failure and nothing is signed.
TEST_F(PasswordRoutesTest, OnlyACertificateThatIsThereIsSigned)
{
    head_->readyAtOnce = true;
    const auto engineer = LoggedIn("eng", kesto::UserType::kServiceEngineer);
    struct Case {
        const char* path;
        Head::CertificateType type;
        const char* failure;
    };
    for (const auto& [path, type, failure] : {
             Case{"/api/flow-calibration/sign-certificate/as-left", Head::CertificateType::kFlowAsLeft,
                  "ErrMsg:Failed to sign as-left calibration certificate"},
             Case{"/api/flow-calibration/sign-certificate/as-found", Head::CertificateType::kFlowAsFound,
                  "ErrMsg:Failed to sign as-found calibration certificate"},
             Case{"/api/time-calibration/sign-certificate/as-found", Head::CertificateType::kTimeAsFound,
                  "ErrMsg:Failed to sign as-found time certificate"},
             Case{"/api/time-calibration/sign-certificate/as-left", Head::CertificateType::kTimeAsLeft,
                  "ErrMsg:Failed to sign as-left time certificate"},
         }) {
        SCOPED_TRACE(path);
        // The head is shared by the four cases. Without clearing, the type signed in the case
        // before would still be listed and the check that nothing was signed would fail.
        head_->certificates.clear();
        head_->signedTypes.clear();
        // The password is right here, so the 400 can come from the lacking certificate alone. The
        // call is repeated below with nothing changed but the head's map.
        const auto missing = Sign(path, engineer, "eng", "secret-eng");
        EXPECT_EQ(missing.status, 400) << missing.body;
        EXPECT_EQ(missing.body, failure);
        EXPECT_TRUE(head_->signedTypes.empty());

        Json::Value certificate(Json::objectValue);
        certificate["Calibration"]["LastAdjustmentDate"] = 1;
        head_->certificates[type] = certificate;
        const auto present = Sign(path, engineer, "eng", "secret-eng");
        EXPECT_EQ(present.status, 200) << present.body;
        EXPECT_TRUE(Parse(present.body)["success"].asBool()) << present.body;
        // Comparing the whole list catches a route that signs twice or signs another type, such as
        // as-found in place of as-left.
        EXPECT_EQ(head_->signedTypes, std::vector<Head::CertificateType>{type});
    }
}

// Every route that checks a password goes through the one limiter. Two wrong
// passwords of a name make its next check from a device unknown to the name
// wait: 429 with Retry-After, before the password is read, so the same
// sealed text still opens when sent again. A browser that holds the name's
// device token (given at its login) has a count of its own: the same text
// with the token is checked at once.
TEST_F(PasswordRoutesTest, EveryPasswordRouteMakesAGuessedNameWaitBeforeReadingAPassword)
{
    head_->readyAtOnce = true;
    Json::Value certificate(Json::objectValue);
    certificate["Calibration"]["LastAdjustmentDate"] = 1;
    // With the four certificates in place, a signature that fails in the loop below fails for its
    // password and not for a lacking certificate.
    for (const auto type : {Head::CertificateType::kFlowAsFound, Head::CertificateType::kFlowAsLeft,
                            Head::CertificateType::kTimeAsFound, Head::CertificateType::kTimeAsLeft}) {
        head_->certificates[type] = certificate;
    }
    // The name is left out because these routes take the user from the session; the parameter is
    // there so that the three body makers fit the same field of Route.
    const auto passwordBody = [](const std::string&, const std::string& sealed) {
        return R"({"password":")" + sealed + R"("})";
    };
    const auto approvalBody = [](const std::string& name, const std::string& sealed) {
        return R"({"status":true,"reason":"checked","uniqueUserName":")" + name + R"(","authorization":")" + sealed +
               R"("})";
    };
    const auto signatureBody = [](const std::string& name, const std::string& sealed) {
        return R"({"uniqueUserName":")" + name + R"(","encryptedPassword":")" + sealed + R"("})";
    };
    const auto asIs = [](const std::string& password) { return password; };
    // A password change seals the old and the new password as one text, parted by a line break:
    // "secret-user2" becomes "secret-user2\nChanged-Pass-7". A wrong attempt spoils the old half
    // alone.
    const auto change = [](const std::string& password) { return password + "\nChanged-Pass-7"; };
    // The status is not enough for a signature: a wrong password is answered 200 too, without
    // success in the body.
    const auto signs = [](const HttpAnswer& answer) {
        return answer.status == 200 && answer.body.find("\"success\":true") != std::string::npos;
    };
    const auto ok = [](const HttpAnswer& answer) { return answer.status == 200; };
    // The password taken: what the approval then decides is not the question here (this
    // fixture's settings have no file to save into).
    const auto approved = [](const HttpAnswer& answer) { return answer.status != 401 && answer.status != 429; };
    struct Route {
        const char* path;
        kesto::UserType type;
        bool token;     // the user logs in with a token image
        bool loggedIn;  // the route is called once logged in (else it is the login)
        std::function<std::string(const std::string& name, const std::string& sealed)> body;
        std::function<std::string(const std::string& password)> secret;
        std::function<bool(const HttpAnswer&)> served;
    };
    const Route routes[] = {
        {"/api/user-manager/login-with-password", kesto::UserType::kSysAdmin, false, false, passwordBody, asIs, ok},
        {"/api/user-manager/update-local-password", kesto::UserType::kUserAdmin, false, true, passwordBody, change,
         ok},
        {"/api/user-manager/update-token-password", kesto::UserType::kServiceEngineer, true, true, passwordBody,
         change, ok},
        {"/api/settings/new/validate/InstrumentLabel", kesto::UserType::kSysAdmin, false, true, approvalBody, asIs,
         approved},
        {"/api/flow-calibration/sign-certificate/as-found", kesto::UserType::kServiceEngineer, false, true,
         signatureBody, asIs, signs},
        {"/api/flow-calibration/sign-certificate/as-left", kesto::UserType::kSysAdmin, false, true, signatureBody,
         asIs, signs},
        {"/api/time-calibration/sign-certificate/as-found", kesto::UserType::kServiceEngineer, false, true,
         signatureBody, asIs, signs},
        {"/api/time-calibration/sign-certificate/as-left", kesto::UserType::kSysAdmin, false, true, signatureBody,
         asIs, signs},
    };
    // This administrator exists for the token route: it logs in inside the loop to create the
    // token and read its image back.
    ASSERT_EQ(userManager->AddUser("ua", "secret-ua", kesto::UserType::kUserAdmin, "Ua", "Admin"), 0);
    // Counts over the whole trail, which keeps growing from route to route, so callers compare two
    // counts and never use one by itself.
    const auto failedRows = [this] {
        return std::count_if(audit->Entries().begin(), audit->Entries().end(), [](const auto& entry) {
            return entry.message == "Login refused due to invalid authentication";
        });
    };
    // Made once before the loop, so its counts run on across the routes; that is why the expected
    // number of refusal lines below is the route's number and not 1.
    kesto::testing::LogCapture log;
    int number = 0;
    for (const Route& route : routes) {
        SCOPED_TRACE(route.path);
        ++number;
        // A name of its own for each route keeps the limiter's count by name from carrying over:
        // the two wrong passwords of one route must not make the next one wait.
        const std::string name = "user" + std::to_string(number);
        const std::string password = "secret-" + name;
        // Each route from an address of its own: what one address may try is not the question here.
        const std::string address = "127.0.3." + std::to_string(number);
        kesto::Binary image;
        // A token user is not added by name: the administrator creates the token, fetches its
        // bytes and logs out again. The image is then posted to open the session, where other
        // users send their name.
        if (route.token) {
            user::SessionId admin = 0;
            ASSERT_EQ(userManager->OpenLoginSession(&admin, "ua"), 0);
            ASSERT_EQ(userManager->LogIn(admin, "secret-ua"), 0);
            const auto [made, token] = userManager->CreateNewToken(admin, name, "Tom", "Token", route.type, 3, 6,
                                                                   4102444800, password);
            ASSERT_EQ(made, 0);
            const auto [read, bytes] = userManager->GetTokenData(admin, name);
            ASSERT_EQ(read, 0);
            image.assign(bytes.begin(), bytes.end());
            ASSERT_EQ(userManager->LogOut(admin), 0);
            Run();
            controller->ChangeToDomainMenuScreen();
            Run();
        } else {
            ASSERT_EQ(userManager->AddUser(name, password, route.type, "Web", name), 0);
        }
        // A new session brings a new token and a new public key, so a text sealed for an earlier
        // session does not fit it; whoever calls this must seal again.
        const auto open = [&] {
            const auto opened =
                route.token ? Call(Post("/api/user-manager/open-login-session-with-token",
                                        std::string(image.begin(), image.end()),
                                        "Content-Type: application/octet-stream\r\n"),
                                   address.c_str())
                            : Call(Post("/api/user-manager/open-login-session-with-username",
                                        R"({"username":")" + name + R"("})"),
                                   address.c_str());
            EXPECT_EQ(opened.status, 200) << opened.body;
            const auto json = Parse(opened.body);
            return std::make_pair(json["loginSessionId"].asString(), json["public_key"].asString());
        };
        // No login of this fixture takes the instrument: a logout ends the session's login alone, and
        // the menu goes over the start-up checks, back to itself here.
        const auto logOut = [&](const std::string& token) {
            // The web knows the session by its text token, the user manager by its id, so the
            // token is resolved first.
            EXPECT_EQ(userManager->LogOut(userManager->ResolveSessionToken(token).value_or(0)), 0);
            Run();
            controller->ChangeToDomainMenuScreen();
            Run();
        };
        // The browser's first login, from a device the name does not know yet: it is given a token.
        auto session = open();
        const auto first = Call(Post("/api/user-manager/login-with-password",
                                     passwordBody(name, Seal(session.first, session.second, password)),
                                     Bearer(session.first)),
                                address.c_str());
        ASSERT_EQ(first.status, 200) << first.body;
        const auto setCookie = first.Header("set-cookie");
        // Keeps the name and value and drops the attributes, as a browser does when it sends a
        // cookie back: "a=b; Path=/" becomes "a=b". Without a semicolon the whole text is kept.
        const std::string cookie = "Cookie: " + setCookie.substr(0, setCookie.find(';')) + "\r\n";
        ASSERT_FALSE(setCookie.empty());
        // The login route needs a session nobody is logged in to, so the first login, made for its
        // cookie, is ended and a new session opened. The other routes go on in the logged-in one.
        if (!route.loggedIn) {
            logOut(session.first);
            session = open();
        }
        // Takes session by reference and so uses the one that is current after the reopening
        // above. Empty headers stand for a device the name does not know; the cookie line makes it
        // the known one.
        const auto call = [&](const std::string& sealed, const std::string& headers) {
            return Call(Post(route.path, route.body(name, sealed), Bearer(session.first) + headers), address.c_str());
        };

        const auto rowsBefore = failedRows();
        for (int i = 0; i < 2; ++i) {
            // Sealed inside the loop, since a text that was checked has spent its nonce. Neither
            // attempt may meet 429: the wait starts after the second.
            const auto wrong = call(Seal(session.first, session.second, route.secret("wrong")), "");
            EXPECT_NE(wrong.status, 429) << wrong.body;
            EXPECT_FALSE(route.served(wrong)) << wrong.body;
        }
        EXPECT_EQ(failedRows() - rowsBefore, 2) << "each wrong password writes its row";
        // One sealed text for two calls: refused without the cookie, then taken with it. If the
        // refusal had read the password, the second call would fail on the used nonce.
        const std::string sealed = Seal(session.first, session.second, route.secret(password));
        const auto waiting = call(sealed, "");
        EXPECT_EQ(waiting.status, 429) << waiting.body;
        EXPECT_EQ(waiting.body, "Too many failed logins. Try again later");
        // Whole seconds, as the header has them. The clock has not moved since the wrong
        // passwords, so nothing of the wait has passed.
        EXPECT_EQ(waiting.Header("retry-after"), "1");
        // One line per route: the third route expects 3. This holds because the clock moves two
        // minutes at the end of each round, past the log's limit of one line per reason and
        // minute.
        EXPECT_EQ(log.Count("Refused a password check: too many failed logins of the name"), number);
        EXPECT_TRUE(log.Contains(std::string(route.path) + " from " + address));
        // Still at the same instant as the refusal, so it is the device token and not elapsed time
        // that lets this check through.
        const auto known = call(sealed, cookie);
        EXPECT_TRUE(route.served(known)) << "the device that logged in before, with the text the wait left unread: "
                                         << known.status << " " << known.body;
        logOut(session.first);
        // The refusal log's next minute.
        now_ += std::chrono::minutes(2);
    }
}

// A client keeps trying a wrong password at a fixed pace, 40 calls on each of two routes.
// Approvals come every 333 ms, about 13.3 s of virtual time, signatures every 40 ms, 1.6 s. In
// both cases few calls may reach a check, and the rows must match those few.
TEST_F(PasswordRoutesTest, WrongPasswordsOfApprovalsAndSignaturesCountLikeLogins)
{
    auto& now = now_;
    // Two users, so that the wrong passwords of the approvals are not counted against the name
    // that signs.
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    const auto bea = LoggedIn("bea", kesto::UserType::kSysAdmin);
    // A refused call leaves its password's nonce unused: the client sends the
    // same sealed text again, as a browser keeps its form.
    const auto approve = [&](const std::string& sealed) {
        return Call(Post("/api/settings/new/validate/InstrumentLabel",
                         R"({"status":true,"reason":"checked","uniqueUserName":"ada","authorization":")" + sealed +
                             R"("})",
                         Bearer(ada.first)));
    };
    const auto sign = [&](const std::string& sealed) {
        return Call(Post("/api/flow-calibration/sign-certificate/as-left",
                         R"({"uniqueUserName":"bea","encryptedPassword":")" + sealed + R"("})", Bearer(bea.first)));
    };
    const auto failedRows = [this] {
        return std::count_if(audit->Entries().begin(), audit->Entries().end(), [](const auto& entry) {
            return entry.message == "Login refused due to invalid authentication";
        });
    };
    kesto::testing::LogCapture log;
    struct Case {
        const char* what;
        std::chrono::milliseconds every;
        std::function<HttpAnswer(const std::string& sealed)> call;
        std::pair<std::string, std::string> session;
        std::string right;
        // The routes differ in how they answer a wrong password: the approval with 401, the
        // signature with 200 and no success in its body.
        int wrongStatus;
    };
    for (const auto& [what, every, call, session, right, wrongStatus] :
         {Case{"approval", std::chrono::milliseconds(333), approve, ada, "secret-ada", 401},
          Case{"signature", std::chrono::milliseconds(40), sign, bea, "secret-bea", 200}}) {
        SCOPED_TRACE(what);
        const auto rowsBefore = failedRows();
        int checked = 0;
        std::string sealed;
        for (int i = 0; i < 40; ++i) {
            // Empty means that the last text was checked and its nonce is spent. After a 429 the
            // text is kept and sent again until a check takes it, which also shows that the
            // refusals left it readable.
            if (sealed.empty()) {
                sealed = Seal(session.first, session.second, "wrong");
            }
            const auto answer = call(sealed);
            if (answer.status == 429) {
                EXPECT_FALSE(answer.Header("retry-after").empty());
                EXPECT_EQ(answer.body, "Too many failed logins. Try again later");
            } else {
                EXPECT_EQ(answer.status, wrongStatus) << answer.body;
                EXPECT_EQ(answer.body.find("\"success\":true"), std::string::npos);
                ++checked;
                sealed.clear();
            }
            now += every;
        }
        // At least the two checks that come before a wait; at most 8, where an unlimited route
        // would check 40. Bounds rather than one number, because the two paces cover very
        // different spans of time.
        EXPECT_GE(checked, 2);
        EXPECT_LE(checked, 8);
        // Equality also proves the reverse: a call refused with 429 writes no row.
        EXPECT_EQ(failedRows() - rowsBefore, checked) << "each check writes its row";
        // A text still held from a refusal is sent once more; if the last call was checked, the
        // right password is sealed instead. Either way the answer must be 429, so being right does
        // not shorten the wait.
        EXPECT_EQ(call(sealed.empty() ? Seal(session.first, session.second, right) : sealed).status, 429)
            << "a password waits";
        // Ends the wait and also the log's minute, so the next case's first refusal gets a line of
        // its own.
        now += std::chrono::minutes(2);
    }
    // With at most 8 of 40 calls checked, each case has 32 refusals or more, yet leaves a single
    // line, as its calls lie within one minute.
    EXPECT_EQ(log.Count("Refused a password check: too many failed logins of the name"), 2) << "one a minute";
    // Ada's last wrong password lies more than four minutes back by now: two after each case, and
    // the signatures' 1.6 s.
    const auto right = approve(Seal(ada.first, ada.second, "secret-ada"));
    EXPECT_NE(right.status, 429) << "the wait is over";
    EXPECT_NE(right.status, 401) << right.body;
}

}  // namespace
}  // namespace korvan::web
