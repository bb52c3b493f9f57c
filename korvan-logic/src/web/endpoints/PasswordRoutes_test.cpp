#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "head_generated.h"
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
    PasswordRoutesTest() :
        RoutesTest([this](core::AppComponents::Members& members, const std::filesystem::path&) {
            userManager = std::make_shared<user::UserManager>(nullptr, nullptr, nullptr, audit, nullptr, nullptr,
                                                              nullptr, mainloop);
            userManager->Initialize(nullptr);
            userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, false, false);
            members.userManager = userManager;
        })
    {
        userManager->SetMonotonicClock([this] { return now_; });
    }

    HttpAnswer Sign(const std::string& path, const std::pair<std::string, std::string>& session,
                    const std::string& name, const std::string& password)
    {
        return Call(Post(path,
                         R"({"uniqueUserName":")" + name + R"(","encryptedPassword":")" +
                             Seal(session.first, session.second, password) + R"("})",
                         Bearer(session.first)));
    }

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
        head_->certificates.clear();
        head_->signedTypes.clear();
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
        EXPECT_EQ(head_->signedTypes, std::vector<Head::CertificateType>{type});
    }
}

TEST_F(PasswordRoutesTest, WrongPasswordsOfApprovalsAndSignaturesCountLikeLogins)
{
    auto& now = now_;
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
        EXPECT_GE(checked, 2);
        EXPECT_LE(checked, 8);
        EXPECT_EQ(failedRows() - rowsBefore, checked) << "each check writes its row";
        EXPECT_EQ(call(sealed.empty() ? Seal(session.first, session.second, right) : sealed).status, 429)
            << "a password waits";
        now += std::chrono::minutes(2);
    }
    EXPECT_EQ(log.Count("Refused a password check: too many failed logins of the name"), 2) << "one a minute";
    const auto right = approve(Seal(ada.first, ada.second, "secret-ada"));
    EXPECT_NE(right.status, 429) << "the wait is over";
    EXPECT_NE(right.status, 401) << right.body;
}

}  // namespace
}  // namespace korvan::web
