/*
 * Holds the enumeration texts, the login text and the duration format to literal strings. Each
 * enumeration is tried with its known members, with numbers that have no member in the table and
 * with texts that nearly match. The login tests check the whole line first and then, apart from
 * its format, that no secret occurs in it.
 */
#include "kesto-utils/EnumTexts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace kesto {
namespace {

using namespace std::chrono_literals;

TEST(EnumTextsTest, AuditTrailCategoryTexts) {
    // Plain integers are cast to the enumeration, so that numbers outside it can be tried: 0 and 8
    // lie directly beside the known range 1 to 7.
    const struct {
        int value;
        const char* text;
    } cases[] = {
        {1, "Warning"},      {2, "Error"},    {3, "Settings"},    {4, "User"},
        {5, "Technical"},    {6, "Sampling"}, {7, "Calibration"}, {0, "Category 0"},
        {8, "Category 8"},   {-1, "Category -1"},
        {std::numeric_limits<int>::min(), "Category -2147483648"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AuditTrailCategoryToString(static_cast<AuditTrailCategory>(c.value)), c.text);
    }
}

TEST(EnumTextsTest, UserStatusRoundTripsAndUnknownTexts) {
    for (const auto status : {UserStatus::kActive, UserStatus::kBlocked, UserStatus::kArchived}) {
        EXPECT_EQ(StringToUserStatus(UserStatusToString(status)), status);
    }
    // The round trip would still pass if two texts were swapped in the table, so some texts are
    // also compared literally.
    EXPECT_EQ(UserStatusToString(UserStatus::kUndefined), "undefined");
    EXPECT_EQ(UserStatusToString(UserStatus::kActive), "active");
    // Numbers without a row give an empty text and not "undefined".
    EXPECT_EQ(UserStatusToString(static_cast<UserStatus>(4)), "");
    EXPECT_EQ(UserStatusToString(static_cast<UserStatus>(-1)), "");
    // A capital letter, a trailing blank or a shortened word is enough to miss. "undefined" does
    // have a row, but its result equals the one for a miss.
    for (const char* text : {"undefined", "Active", "active ", "", "archive"}) {
        EXPECT_EQ(StringToUserStatus(text), UserStatus::kUndefined) << text;
    }
}

TEST(EnumTextsTest, UserTypeRoundTripsAndUnknownTexts) {
    for (const auto type : {UserType::kOperator, UserType::kUserAdmin, UserType::kSysAdmin, UserType::kServiceEngineer,
                            UserType::kUserlessMode}) {
        EXPECT_EQ(StringToUserType(UserTypeToString(type)), type);
    }
    EXPECT_EQ(UserTypeToString(UserType::kUndefined), "Undefined");
    EXPECT_EQ(UserTypeToString(UserType::kServiceEngineer), "ServiceEngineer");
    EXPECT_EQ(UserTypeToString(static_cast<UserType>(6)), "");
    // Unlike the Wi-Fi methods, user types are read with their exact case.
    for (const char* text : {"Undefined", "operator", "SYSADMIN", "", "Userless Mode"}) {
        EXPECT_EQ(StringToUserType(text), UserType::kUndefined) << text;
    }
}

TEST(EnumTextsTest, WifiAuthMethodIsWrittenLowerAndReadInAnyCase) {
    EXPECT_EQ(WifiAuthMethodToString(WifiAuthMethod::kPsk), "psk");
    EXPECT_EQ(WifiAuthMethodToString(WifiAuthMethod::kEapTls), "eap-tls");
    EXPECT_EQ(WifiAuthMethodToString(WifiAuthMethod::kUnknown), "unknown");
    // A number without a row gives the same text as kUnknown itself.
    EXPECT_EQ(WifiAuthMethodToString(static_cast<WifiAuthMethod>(3)), "unknown");

    EXPECT_EQ(StringToWifiAuthMethod("psk"), WifiAuthMethod::kPsk);
    EXPECT_EQ(StringToWifiAuthMethod("PsK"), WifiAuthMethod::kPsk);
    EXPECT_EQ(StringToWifiAuthMethod("EAP-TLS"), WifiAuthMethod::kEapTls);
    // Blanks are not trimmed. The byte 0xC4 is negative where char is signed and must pass through
    // the lower-case conversion without harm.
    for (const char* text : {"unknown", "", "eap_tls", " psk", "\xC4psk"}) {
        EXPECT_EQ(StringToWifiAuthMethod(text), WifiAuthMethod::kUnknown) << text;
    }
}

// The passphrase stays empty here, so a test that needs one has to set it.
WifiLogin EapTlsLogin() {
    WifiLogin login;
    login.enabled = true;
    login.ssid = "Lab-Net";
    login.authMethod = WifiAuthMethod::kEapTls;
    login.identity = "sampler-7";
    login.caCert = "Q0FDRVJU";
    login.clientCert = "Q0xJRU5U";
    login.privateKey = "UFJJVkFURUtFWVNFQ1JFVA==";
    login.privateKeyPassword = "key-pass-42";
    return login;
}

TEST(EnumTextsTest, WifiLoginTextShowsPublicFieldsAndMasksSecrets) {
    // The enabled flag is set in this login but has no place in the text.
    EXPECT_EQ(WifiLoginToString(EapTlsLogin()),
              "Ssid: Lab-Net, Auth method: eap-tls, Passphrase: '', Identity: sampler-7, CA cert: Q0FDRVJU, "
              "Client cert: Q0xJRU5U, Private key: *****, Private key password: *****, ");

    // Shows the other form of the passphrase, where the mask is followed by a blank without a
    // comma. Secrets that are not set stay empty instead of masked.
    WifiLogin psk;
    psk.ssid = "Home";
    psk.authMethod = WifiAuthMethod::kPsk;
    psk.passphrase = "correct horse";
    EXPECT_EQ(WifiLoginToString(psk),
              "Ssid: Home, Auth method: psk, Passphrase: ***** Identity: , CA cert: , Client cert: , "
              "Private key: , Private key password: , ");

    // The key and its password are masked independently: here just the password is set. The method
    // is left at its default, which is written as "unknown".
    WifiLogin passwordOnly;
    passwordOnly.privateKeyPassword = "pw";
    EXPECT_EQ(WifiLoginToString(passwordOnly),
              "Ssid: , Auth method: unknown, Passphrase: '', Identity: , CA cert: , Client cert: , "
              "Private key: , Private key password: *****, ");
}

TEST(EnumTextsTest, WifiLoginTextNeverContainsASecret) {
    auto login = EapTlsLogin();
    // Needed for the search below: an empty passphrase would be found at position 0 of whatever
    // text is searched, and the test would fail.
    login.passphrase = "pass-phrase-secret";
    const auto text = WifiLoginToString(login);
    for (const auto& secret : {login.passphrase, login.privateKey, login.privateKeyPassword}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST(EnumTextsTest, DurationAsMinutesAndSeconds) {
    // Values just below a full minute must be cut and not rounded, and negative ones give zero.
    // The largest duration is 9,223,372,036 whole seconds, which is 153,722,867 minutes and 16
    // seconds.
    const struct {
        Duration duration;
        const char* text;
    } cases[] = {
        {0ns, "00:00"},
        {5s, "00:05"},
        {59999999us, "00:59"},
        {59999999999ns, "00:59"},
        {60s, "01:00"},
        {61900ms, "01:01"},
        {119999999us, "01:59"},
        {3600s, "60:00"},
        {100min, "100:00"},
        {-1ns, "00:00"},
        {-61s, "00:00"},
        {Duration::min(), "00:00"},
        {Duration::max(), "153722867:16"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatDurationMinutesSeconds(c.duration), c.text) << c.duration.count();
    }
}

}  // namespace
}  // namespace kesto
