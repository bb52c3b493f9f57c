#include "kesto-linux/WifiAuthenticator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "kesto-utils/testing/TempDir.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

const std::string kPlainSsid = "Lab-Net";
const std::string kHostileSsid = "Lab \"Net\" \\ $(reboot) Caf\xc3\xa9";
const std::string kPlainPassphrase = "correct horse battery staple";
const std::string kHostilePassphrase = "p\"a\\ss $(x) `y`";
const std::string kPrivateKey = "-----BEGIN PRIVATE KEY-----\nTOP-SECRET-KEY-BYTES\n-----END PRIVATE KEY-----\n";
const std::string kKeyPassword = "Key-Pass 1";

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path TestData(const std::string& name)
{
    if (const char* source = std::getenv("KORVAN_SOURCE_DIR")) {
        const auto path = fs::path(source) / "kesto-linux/src/testdata" / name;
        if (fs::exists(path)) {
            return path;
        }
    }
    return fs::path(__FILE__).parent_path() / "testdata" / name;
}

// The golden configuration with its directory placeholder filled in.
std::string Golden(const std::string& name, const fs::path& directory = {})
{
    std::string text = ReadText(TestData(name));
    for (auto pos = text.find("@DIR@"); pos != std::string::npos; pos = text.find("@DIR@")) {
        text.replace(pos, 5, directory.string());
    }
    return text;
}

unsigned Mode(const fs::path& path)
{
    struct stat info {};
    lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// What wpa_passphrase prints, the clear passphrase comment included.
std::string PassphraseOutput(const std::string& ssid, const std::string& passphrase, const std::string& key)
{
    return "network={\n\tssid=\"" + ssid + "\"\n\t#psk=\"" + passphrase + "\"\n\tpsk=" + key + "\n}\n";
}

const std::string kPlainKey = "92c97f40c7eaa5a69bb8d41d2ad28debfd2ab392e6d77cb4c85ae9efdbf7304b";
const std::string kHostileKey = "d66841cfe710b12cbd8153f8f6bf7c5ef53114a7f7e2f0a29675d4da1af7eb7e";

// Every test writes into a private directory below a temporary one and checks at
// the end that no secret reached the log.
class WifiAuthenticatorTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const auto& entry : log_.Entries()) {
            for (const std::string& secret : {kPlainPassphrase, kHostilePassphrase, kKeyPassword,
                                             std::string("TOP-SECRET"), EncodeBase64(kPrivateKey)}) {
                EXPECT_EQ(entry.message.find(secret), std::string::npos) << entry.message;
            }
        }
    }

    WifiLogin PskLogin(const std::string& ssid, const std::string& passphrase) const
    {
        WifiLogin login;
        login.enabled = true;
        login.ssid = ssid;
        login.authMethod = WifiAuthMethod::kPsk;
        login.passphrase = passphrase;
        return login;
    }

    WifiLogin EapTlsLogin(const std::string& ssid, const std::string& identity, const std::string& password) const
    {
        WifiLogin login;
        login.enabled = true;
        login.ssid = ssid;
        login.authMethod = WifiAuthMethod::kEapTls;
        login.identity = identity;
        login.caCert = EncodeBase64(std::string("CA CERTIFICATE\n"));
        login.clientCert = EncodeBase64(std::string("CLIENT CERTIFICATE\n"));
        login.privateKey = EncodeBase64(kPrivateKey);
        login.privateKeyPassword = password;
        return login;
    }

    testing::LogCapture log_;
    testing::TempDir temp_;
    fs::path dir_ = temp_.Path() / "wifi";
    std::string file_ = (dir_ / "wpa_supplicant.conf").string();
};

class PskWithRecordedToolTest : public WifiAuthenticatorTest {
protected:
    std::shared_ptr<testing::RecordingCommandRunner> runner_ = std::make_shared<testing::RecordingCommandRunner>();
    testing::ScopedCommandRunner scope_{runner_};
};

TEST_F(PskWithRecordedToolTest, PassphraseGoesThroughStandardInputAndStaysOutOfTheFile)
{
    const struct {
        std::string ssid;
        std::string passphrase;
        std::string key;
        const char* golden;
    } cases[] = {
        {kPlainSsid, kPlainPassphrase, kPlainKey, "wpa-psk-plain.conf"},
        {kHostileSsid, kHostilePassphrase, kHostileKey, "wpa-psk-hostile.conf"},
    };
    for (const auto& c : cases) {
        runner_->SetOutput("wpa_passphrase " + c.ssid, PassphraseOutput(c.ssid, c.passphrase, c.key));
        PskAuthenticator authenticator;
        ASSERT_TRUE(authenticator.CreateWpaConf(PskLogin(c.ssid, c.passphrase), file_)) << c.golden;
        EXPECT_EQ(ReadText(file_), Golden(c.golden));
        EXPECT_EQ(runner_->Commands().back(), "wpa_passphrase " + c.ssid);
        EXPECT_EQ(runner_->Inputs().back(), c.passphrase + "\n");
        EXPECT_EQ(Mode(file_), 0600u);
        EXPECT_EQ(Mode(dir_), 0700u);
    }
    for (const auto& command : runner_->Commands()) {
        EXPECT_EQ(command.find("horse"), std::string::npos);
        EXPECT_EQ(command.find("$(x)"), std::string::npos);
    }
}

TEST_F(PskWithRecordedToolTest, RefusedOrFailedLoginLeavesAnEmptyFile)
{
    const struct {
        std::string ssid;
        std::string passphrase;
        bool runsTool;
    } cases[] = {
        {"Lab\nnetwork={", kPlainPassphrase, false},
        {"Lab\r", kPlainPassphrase, false},
        {"Lab\t", kPlainPassphrase, false},
        {"", kPlainPassphrase, false},
        {kPlainSsid, "short7!", false},
        {kPlainSsid, std::string(64, 'x'), false},
        {kPlainSsid, "correct horse\nbattery", false},
        {kPlainSsid, "no key in output", true},
        {kPlainSsid, "tool fails here", true},
    };
    runner_->SetOutput("wpa_passphrase " + kPlainSsid, "network={\n\tssid=\"Lab-Net\"\n}\n");
    PskAuthenticator authenticator;
    for (const auto& c : cases) {
        runner_->SetStatus("wpa_passphrase " + kPlainSsid, c.passphrase == "tool fails here" ? 256 : 0);
        fs::create_directories(dir_);
        temp_.WriteFile("wifi/wpa_supplicant.conf", "network={\n\tssid=\"Old\"\n}\n");
        const auto before = runner_->Commands().size();
        EXPECT_FALSE(authenticator.CreateWpaConf(PskLogin(c.ssid, c.passphrase), file_)) << c.passphrase;
        EXPECT_EQ(ReadText(file_), "") << c.passphrase;
        EXPECT_EQ(runner_->Commands().size(), before + (c.runsTool ? 1 : 0)) << c.passphrase;
    }
}

// The real tool behind a wrapper that records the arguments it was started with.
TEST_F(WifiAuthenticatorTest, PskWithTheRealToolMatchesTheGoldenFiles)
{
    std::string tool;
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string entry; std::getline(path, entry, ':');) {
        if (access((entry + "/wpa_passphrase").c_str(), X_OK) == 0) {
            tool = entry + "/wpa_passphrase";
            break;
        }
    }
    if (tool.empty()) {
        GTEST_SKIP() << "wpa_passphrase is not installed (Debian package wpasupplicant)";
    }
    const std::string wrapper = temp_ / "wpa_passphrase";
    const std::string argvLog = temp_ / "argv.log";
    temp_.WriteFile("wpa_passphrase", "#!/bin/sh\nprintf '%s\\n' \"$@\" >>'" + argvLog + "'\nexec '" + tool + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);

    PskAuthenticator authenticator(wrapper);
    ASSERT_TRUE(authenticator.CreateWpaConf(PskLogin(kPlainSsid, kPlainPassphrase), file_));
    EXPECT_EQ(ReadText(file_), Golden("wpa-psk-plain.conf"));
    ASSERT_TRUE(authenticator.CreateWpaConf(PskLogin(kHostileSsid, kHostilePassphrase), file_));
    EXPECT_EQ(ReadText(file_), Golden("wpa-psk-hostile.conf"));
    EXPECT_EQ(Mode(file_), 0600u);

    EXPECT_EQ(ReadText(argvLog), kPlainSsid + "\n" + kHostileSsid + "\n");
    EXPECT_FALSE(authenticator.CreateWpaConf(PskLogin(kPlainSsid, std::string(64, 'x')), file_));
}

TEST_F(WifiAuthenticatorTest, EapTlsMatchesTheGoldenFiles)
{
    const struct {
        std::string ssid;
        std::string identity;
        std::string password;
        const char* golden;
    } cases[] = {
        {kPlainSsid, "sampler-7@site.example", kKeyPassword, "wpa-eap-tls-plain.conf"},
        {kHostileSsid, "sampler \"7\" \\ Zo\xc3\xab", "pw\"}\\ #", "wpa-eap-tls-hostile.conf"},
    };
    for (const auto& c : cases) {
        EapTlsAuthenticator authenticator;
        ASSERT_TRUE(authenticator.CreateWpaConf(EapTlsLogin(c.ssid, c.identity, c.password), file_)) << c.golden;
        EXPECT_EQ(ReadText(file_), Golden(c.golden, dir_));
    }
    EXPECT_EQ(ReadText(dir_ / "ca.pem"), "CA CERTIFICATE\n");
    EXPECT_EQ(ReadText(dir_ / "client.pem"), "CLIENT CERTIFICATE\n");
    EXPECT_EQ(ReadText(dir_ / "client.key"), kPrivateKey);
    for (const char* name : {"wpa_supplicant.conf", "ca.pem", "client.pem", "client.key"}) {
        EXPECT_EQ(Mode(dir_ / name), 0600u) << name;
    }
    EXPECT_EQ(Mode(dir_), 0700u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4);

    // Without a key password the line is left out.
    EapTlsAuthenticator authenticator;
    ASSERT_TRUE(authenticator.CreateWpaConf(EapTlsLogin(kPlainSsid, "sampler-7", ""), file_));
    EXPECT_EQ(ReadText(file_).find("private_key_passwd"), std::string::npos);
    EXPECT_TRUE(log_.Contains("Saving WPA configuration (EAP-TLS.) to " + file_));
}

TEST_F(WifiAuthenticatorTest, EapTlsRefusalsLeaveAnEmptyFile)
{
    auto missingIdentity = EapTlsLogin(kPlainSsid, "", kKeyPassword);
    auto badCertificate = EapTlsLogin(kPlainSsid, "sampler-7", kKeyPassword);
    badCertificate.caCert = "not*base64==";
    auto truncatedKey = EapTlsLogin(kPlainSsid, "sampler-7", kKeyPassword);
    truncatedKey.privateKey.pop_back();
    const struct {
        const char* name;
        WifiLogin login;
        const char* logText;
    } cases[] = {
        {"missing identity", missingIdentity, "Missing at least one required attribute.\n"},
        {"newline in ssid", EapTlsLogin("Lab\nctrl_interface=/tmp", "sampler-7", ""), "control characters"},
        {"newline in identity", EapTlsLogin(kPlainSsid, "x\"\n}\nnetwork={", ""), "control characters"},
        {"newline in password", EapTlsLogin(kPlainSsid, "sampler-7", "pw\n"), "control characters"},
        {"bad certificate", badCertificate, "Not valid Base64 content for "},
        {"truncated key", truncatedKey, "Not valid Base64 content for "},
    };
    EapTlsAuthenticator authenticator;
    for (const auto& c : cases) {
        // The key and certificates of the network configured before.
        ASSERT_TRUE(authenticator.CreateWpaConf(EapTlsLogin(kPlainSsid, "sampler-7", ""), file_));
        log_.Clear();
        EXPECT_FALSE(authenticator.CreateWpaConf(c.login, file_)) << c.name;
        EXPECT_EQ(ReadText(file_), "") << c.name;
        EXPECT_TRUE(log_.Contains(c.logText)) << c.name;
        for (const char* name : {"ca.pem", "client.pem", "client.key"}) {
            EXPECT_FALSE(fs::exists(dir_ / name)) << c.name << ": " << name;
        }
    }
}

TEST_F(PskWithRecordedToolTest, SwitchingFromEapTlsToPskRemovesTheClientKeyAndCertificates)
{
    ASSERT_TRUE(EapTlsAuthenticator().CreateWpaConf(EapTlsLogin(kPlainSsid, "sampler-7", ""), file_));
    ASSERT_TRUE(fs::exists(dir_ / "client.key"));
    PskAuthenticator().CreateWpaConf(WifiLogin{}, file_);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(WifiAuthenticatorTest, PlantedLinksAreReplacedNotFollowed)
{
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                              fs::perms::group_exec | fs::perms::others_exec);
    temp_.WriteFile("victim-key", "victim\n");
    temp_.WriteFile("victim-conf", "victim\n");
    fs::create_symlink(temp_.Path() / "victim-key", dir_ / "client.key");
    fs::create_symlink(temp_.Path() / "victim-conf", dir_ / "wpa_supplicant.conf");

    EapTlsAuthenticator authenticator;
    ASSERT_TRUE(authenticator.CreateWpaConf(EapTlsLogin(kPlainSsid, "sampler-7", ""), file_));
    EXPECT_EQ(temp_.ReadFile("victim-key"), "victim\n");
    EXPECT_EQ(temp_.ReadFile("victim-conf"), "victim\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "client.key")));
    EXPECT_EQ(ReadText(dir_ / "client.key"), kPrivateKey);
    EXPECT_EQ(Mode(dir_), 0700u);
}

TEST_F(WifiAuthenticatorTest, DirectoryThatIsNotPrivateIsRefused)
{
    fs::create_directories(temp_.Path() / "elsewhere");
    fs::create_symlink(temp_.Path() / "elsewhere", dir_);
    EapTlsAuthenticator authenticator;
    EXPECT_FALSE(authenticator.CreateWpaConf(EapTlsLogin(kPlainSsid, "sampler-7", ""), file_));
    EXPECT_TRUE(fs::is_empty(temp_.Path() / "elsewhere"));
    EXPECT_TRUE(log_.Contains("Failed to open wpa config file."));

    // Another user's directory (only root can make one here).
    const auto foreign = temp_.Path() / "foreign";
    fs::create_directories(foreign);
    if (chown(foreign.c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "cannot give a directory to another user without root rights";
    }
    PskAuthenticator psk;
    EXPECT_FALSE(psk.CreateWpaConf(PskLogin(kPlainSsid, kPlainPassphrase), (foreign / "wpa.conf").string()));
    EXPECT_TRUE(fs::is_empty(foreign));
}

TEST(WifiAuthenticatorCreateTest, AuthenticatorFollowsTheMethod)
{
    WifiLogin login;
    login.authMethod = WifiAuthMethod::kPsk;
    EXPECT_NE(dynamic_cast<PskAuthenticator*>(WifiAuthenticator::Create(login).get()), nullptr);
    login.authMethod = WifiAuthMethod::kEapTls;
    EXPECT_NE(dynamic_cast<EapTlsAuthenticator*>(WifiAuthenticator::Create(login).get()), nullptr);
    login.authMethod = WifiAuthMethod::kUnknown;
    EXPECT_EQ(WifiAuthenticator::Create(login), nullptr);
    login.authMethod = static_cast<WifiAuthMethod>(7);
    EXPECT_EQ(WifiAuthenticator::Create(login), nullptr);
}

}  // namespace
}  // namespace kesto
