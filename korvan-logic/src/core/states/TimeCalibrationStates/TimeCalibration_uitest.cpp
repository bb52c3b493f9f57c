// The time calibration through the whole program, started, followed, read back
// and signed over REST by a service engineer, against a time server of the
// test's own on port 123 of the loopback of a private network namespace. The
// server answers with the program's virtual time, so the head (whose clock runs
// on the same loop) and the server agree exactly.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include "core/states/ServiceProgramFixture.h"
#include "kesto-utils/Encoding.h"
#include "korvan-logic/device/time/NTPClient.h"
#include "user/SealTestSupport.h"

namespace korvan::testing {
namespace {

using ::testing::ElementsAre;

constexpr const char* kConfiguration = R"({
  "TimeCalibration": {"DurationInSeconds": 3, "RetryCount": 2, "RetryDelayInMs": 100},
  "Buzzer": {"Console": "@DIR@/buzzer"}
})";

// Seconds from 1900 to 1970.
constexpr std::uint32_t kNtpEra = 2208988800U;

// Answers every NTP request on 127.0.0.1:123 with the loop's virtual time as
// its receive timestamp, until stopped.
class TimeServer {
public:
    explicit TimeServer(std::shared_ptr<kesto::testing::VirtualTimeMainloop> loop) : loop_(std::move(loop)) {}
    ~TimeServer() { Stop(); }

    bool Start()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(123);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval wait{0, 50000};
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
            return false;
        }
        thread_ = std::thread([this] { Serve(); });
        return true;
    }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    int Answered() const { return answered_; }

private:
    void Serve()
    {
        while (!stop_) {
            std::uint8_t request[128] = {};
            sockaddr_in client{};
            socklen_t length = sizeof client;
            const ssize_t got =
                recvfrom(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&client), &length);
            if (got < static_cast<ssize_t>(NTPClient::kPacketSize)) {
                continue;
            }
            // The main thread waits in its query meanwhile, so the virtual clock stands still.
            const auto now = loop_->Now() + std::chrono::hours(24 * 365 * 56);
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
            const auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count();
            const NTPTimeStamp stamp{static_cast<std::uint32_t>(seconds.count()) + kNtpEra,
                                     static_cast<std::uint32_t>((static_cast<std::uint64_t>(fraction) << 32) /
                                                                1000000000ULL)};
            std::uint8_t reply[48] = {};
            reply[0] = 0x24;  // leap 0, version 4, server
            reply[1] = 2;
            std::memcpy(reply + 24, request + 40, 8);
            stamp.Write(reply + 32);
            stamp.Write(reply + 40);
            // Counted before it leaves: the client may read the answer, and the
            // calibration end, before this thread runs again.
            ++answered_;
            sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&client), length);
        }
    }

    std::shared_ptr<kesto::testing::VirtualTimeMainloop> loop_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
};

// This thread (the one that runs the program and its NTP queries) moves into a
// network namespace of its own with its loopback up; threads it starts later
// follow it. False where the machine gives none.
bool EnterPrivateNetwork()
{
    if (unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) {
        close(fd);
    }
    return up;
}

class TimeCalibrationUiTest : public ServiceProgramFixture {
protected:
    void SetUp() override
    {
        if (!EnterPrivateNetwork()) {
            GTEST_SKIP() << "no private network namespace on this machine";
        }
        StartProgram(kConfiguration);
        ASSERT_TRUE(timeServer.Start());
        session = LogIn("service", kesto::UserType::kServiceEngineer);
    }
    void TearDown() override
    {
        timeServer.Stop();
        ServiceProgramFixture::TearDown();
    }

    Json::Value JsonOf(const web::testing::HttpAnswer& answer) const
    {
        Json::Value value;
        std::string errors;
        std::istringstream in(answer.body);
        Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors);
        return value;
    }
    web::testing::HttpAnswer Start(const std::string& body)
    {
        return Post("/api/time-calibration/start", body, session);
    }
    // The password sealed for the session as a browser seals it: a nonce the
    // session gave, then the password.
    std::string SealedPassword(const std::string& password)
    {
        const auto users = factory->GetAppComponents()->GetUserManager();
        const auto id = users->ResolveSessionToken(session.substr(std::strlen("Authorization: Bearer "), 32));
        const auto nonce = users->GetNonce(*id);
        const auto key = users->GetSessionPublicKey(*id);
        return korvan::testing::SealedTo(*key, *nonce + password);
    }

    TimeServer timeServer{mainloop};
    std::string session;
};

TEST_F(TimeCalibrationUiTest, AnAsFoundCalibrationAgainstTheServerPassesIsAuditedReadBackAndSigned)
{
    EXPECT_EQ(JsonOf(Get("/api/time-calibration/default-ntp-server", session))["address"].asString(),
              "pool.ntp.org");
    EXPECT_EQ(Get("/api/time-calibration/progress", session).body,
              R"({"status":0,"calibrationType":0,"currentProcedure":"","currentStep":0,"stepCount":0})");
    const auto missing = Get("/api/time-calibration/certificate/as-found", session);
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, "ErrMsg:No as-found time certificate available");

    const auto start = Start(R"({"calibrationType":0,"timeServer":"127.0.0.1"})");
    EXPECT_EQ(start.status, 200);
    EXPECT_EQ(start.body, "OK");
    ASSERT_EQ(State(), "RunTimeCalibration");
    EXPECT_EQ(Get("/api/time-calibration/progress", session).body,
              R"({"status":1,"calibrationType":0,"currentProcedure":"TimeCalibration","currentStep":0,"stepCount":1})");
    EXPECT_EQ(Start(R"({"calibrationType":0,"timeServer":"127.0.0.1"})").status, 429);
    local_ui::testing::SaveScreenshot(window, "TimeCalibrationProgress");

    // Head jobs the calibration did not start, finished or failed, change nothing.
    Advance(2s);
    ASSERT_EQ(timeServer.Answered(), 1);
    Head()->GetAsyncJobCompleted()->Emit(true, gas::SimpleHeadControllerAsyncJob::SealDevice);
    Head()->GetAsyncJobCompleted()->Emit(false, gas::SimpleHeadControllerAsyncJob::SetConfiguration);
    Head()->GetAsyncJobCompleted()->Emit(true, gas::SimpleHeadControllerAsyncJob::SetCertificate);
    Advance(0s);
    EXPECT_EQ(State(), "RunTimeCalibration");
    ASSERT_TRUE(AdvanceUntil([this] { return State() == "TimeCalibrationFinished"; }, 20s));
    EXPECT_EQ(timeServer.Answered(), 2);
    EXPECT_EQ(JsonOf(Get("/api/time-calibration/progress", session))["status"].asInt(), 2);
    EXPECT_NE(Svg("InfoScreen").find("PASSED"), std::string::npos);
    EXPECT_TRUE(Shown("InfoScreen", "$[Button]"));
    local_ui::testing::SaveScreenshot(window, "TimeCalibrationPassed");
    EXPECT_THAT(Audited("Time calibration passed"), ElementsAre("127.0.0.1"));

    const Json::Value certificate = JsonOf(Get("/api/time-calibration/certificate/as-found", session));
    EXPECT_EQ(certificate["certificateType"].asString(), "As-Found");
    EXPECT_EQ(certificate["calibrationResult"].asString(), "Passed");
    EXPECT_FLOAT_EQ(certificate["calibrationTargetTimeInSeconds"].asFloat(), 3.0F);
    EXPECT_FLOAT_EQ(certificate["referenceTimeInSeconds"].asFloat(), 3.0F);
    EXPECT_FLOAT_EQ(certificate["measurementTimeInSeconds"].asFloat(), 3.0F);
    EXPECT_FLOAT_EQ(certificate["relativeDeviation"].asFloat(), 0.0F);
    EXPECT_EQ(certificate["referenceTimeServerAddress"].asString(), "127.0.0.1");
    EXPECT_EQ(certificate["calibrationUserName"].asString(), "");
    EXPECT_EQ(Get("/api/time-calibration/certificate/as-left", session).status, 500);

    Touch("InfoScreen", 160, 184);  // OK
    EXPECT_EQ(Domain(), "MenuScreen");
    EXPECT_EQ(JsonOf(Get("/api/time-calibration/progress", session))["status"].asInt(), 0);

    // A wrong password is no signature; the right one signs.
    const std::string wrong =
        R"({"uniqueUserName":"service","encryptedPassword":")" + SealedPassword("Wrong-Pass-1") + R"("})";
    const auto refused = Post("/api/time-calibration/sign-certificate/as-found", wrong, session);
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, R"({"success":false})");
    const std::string right =
        R"({"uniqueUserName":"service","encryptedPassword":")" + SealedPassword("Secret-Pass-1") + R"("})";
    const auto signedAnswer = Post("/api/time-calibration/sign-certificate/as-found", right, session);
    EXPECT_EQ(signedAnswer.status, 200);
    EXPECT_EQ(signedAnswer.body, R"({"success":true})");
    ASSERT_TRUE(AdvanceUntil(
        [this] {
            return JsonOf(Get("/api/time-calibration/certificate/as-found", session))["calibrationUserName"] ==
                   "Sam Service";
        },
        10s));
    EXPECT_EQ(Audited("Certificate signed").size(), 1U);
}

TEST_F(TimeCalibrationUiTest, AServerThatDoesNotAnswerEndsInTheErrorOfTheTimeServer)
{
    timeServer.Stop();
    ASSERT_EQ(Start(R"({"calibrationType":1,"timeServer":"127.0.0.1"})").status, 200);
    EXPECT_EQ(JsonOf(Get("/api/time-calibration/progress", session))["calibrationType"].asInt(), 1);
    ASSERT_TRUE(AdvanceUntil([this] { return Domain() == "Error"; }, 20s));
    EXPECT_EQ(Controller().GetErrorCode(), 62531);
    // A remote caller learns of the failure while the instrument shows it.
    const auto failed = JsonOf(Get("/api/time-calibration/progress", session));
    EXPECT_EQ(failed["status"].asInt(), 3);
    EXPECT_EQ(failed["calibrationType"].asInt(), 1);
    EXPECT_EQ(failed["currentProcedure"].asString(), "TimeCalibration");
    local_ui::testing::SaveScreenshot(window, "TimeCalibrationNoServer");
    EXPECT_TRUE(Audited("Time calibration passed").empty());
    EXPECT_EQ(Get("/api/time-calibration/certificate/as-left", session).status, 500);
}

// A logout asked for while the calibration runs is carried out, with its row,
// once it has ended on the error of a server that does not answer: the error
// stays on the screen, holding no login, and takes the next user's web login.
TEST_F(TimeCalibrationUiTest, ALogoutAskedDuringAFailedCalibrationIsCarriedOutOnItsError)
{
    timeServer.Stop();
    const user::SessionId engineer = lastSession;
    const auto users = factory->GetAppComponents()->GetUserManager();
    ASSERT_EQ(Start(R"({"calibrationType":1,"timeServer":"127.0.0.1"})").status, 200);
    EXPECT_EQ(Post("/api/user-manager/logout-session", "", session).status, 429);
    EXPECT_TRUE(users->IsLoggedIn(engineer)) << "the calibration is under way";
    ASSERT_TRUE(AdvanceUntil([this] { return Domain() == "Error"; }, 20s));
    ASSERT_TRUE(AdvanceUntil([&] { return !users->IsLoggedIn(engineer); }, 5s));
    EXPECT_THAT(Audited("Logged out"), ::testing::Contains("service"));
    EXPECT_TRUE(NextUserLogsInWithin("sa", kesto::UserType::kSysAdmin, 60s));
    EXPECT_EQ(Domain(), "Error");
    EXPECT_EQ(Controller().GetErrorCode(), 62531);
}

// The server's name reaches the resolver and the certificate only as a host
// name or an address literal.
TEST_F(TimeCalibrationUiTest, TheServerIsAHostNameOrAnAddressAndTheBodyIsChecked)
{
    for (const char* server : {"127.0.0.1 ", "ntp example.org", "ntp.example.org;reboot", "$(reboot)", "`id`",
                               "a|b", "ntp.example.org:123", "-ntp.example.org", "ntp..example.org",
                               "../etc/passwd"}) {
        SCOPED_TRACE(server);
        const auto answer = Start(std::string(R"({"calibrationType":0,"timeServer":")") + server + "\"}");
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, "ErrMsg:Invalid NTP server");
        EXPECT_EQ(Domain(), "MenuScreen");
    }
    // A NUL would cut the name where it is used: the body reader refuses it
    // before the route sees the name.
    const auto nul = Start(R"({"calibrationType":0,"timeServer":"ntp.example.org\u0000x"})");
    EXPECT_EQ(nul.status, 500);
    EXPECT_EQ(Domain(), "MenuScreen");
    const auto empty = Start(R"({"calibrationType":0,"timeServer":""})");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, "ErrMsg:NTP server is required");
    const auto absent = Start(R"({"calibrationType":0})");
    EXPECT_EQ(absent.status, 400);
    EXPECT_NE(absent.body.find("ErrMsg:NTP server is required"), std::string::npos);
    const auto noType = Start(R"({"timeServer":"ntp.example.org"})");
    EXPECT_EQ(noType.status, 400);
    EXPECT_NE(noType.body.find("ErrMsg:Calibration type is required!"), std::string::npos);
    EXPECT_EQ(Start("null").body.find("Missing valid body parameter 'start_calibration_data'") == std::string::npos,
              false);
    EXPECT_EQ(Post("/api/time-calibration/start", R"({"calibrationType":0,"timeServer":"::1"})").status, 401);
    EXPECT_EQ(Domain(), "MenuScreen");
}

}  // namespace
}  // namespace korvan::testing
