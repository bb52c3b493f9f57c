/*
 * Checks how settings records turn into JSON and back and when two of them count as equal, first
 * through SettingsJson alone, then inside a SettingsValue and a list under a SettingsNode.
 * Equality matters beyond the comparisons themselves: it decides whether setting a value is a
 * change that signals and waits for validation. Tests that look at signals make the value on
 * loop_, watch it with a SignalLog, act, and then call Take, which runs the loop before handing
 * over the events. The stream operators at the top give that log its text.
 */
#include "kesto-settings/SettingsRecords.h"

#include <gmock/gmock.h>

#include "SettingsTestSupport.h"
#include "kesto-settings/SettingsNode.h"
#include "kesto-utils/testing/LogCapture.h"

namespace kesto {
// Enough text for the signal log: records are told apart by their key members.
std::ostream& operator<<(std::ostream& out, const PublicWifi& wifi)
{
    // The cast prints the method as a number, so the default record reads "/0" and a PSK network
    // "lab/1". Records differing only in other members print alike.
    return out << wifi.Ssid << "/" << static_cast<int>(wifi.AuthMethod);
}
// Stands in namespace kesto so that argument-dependent lookup finds it from templates elsewhere;
// {true, 2.0F} prints as "1/2".
std::ostream& operator<<(std::ostream& out, const Volume& volume)
{
    return out << volume.Enable << "/" << volume.Volume;
}
}  // namespace kesto

using kesto::PublicWifi;
using kesto::SecretWifi;
using kesto::SettingsJson;
using kesto::SettingsValue;
using kesto::WifiAuthMethod;
using kesto::testing::LogCapture;
using kesto::testing::ParseJson;
using kesto::testing::SignalLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The inherited TearDown runs the loop once more after the test body, when the body's local values
// are already gone.
class SettingsRecordsTest : public kesto::testing::SettingsLoopTest {};

TEST_F(SettingsRecordsTest, UnknownWifiMethodIsLoggedAndReadsAsTheDefaultRecord)
{
    // Made before the first conversion so that both counts below cover everything logged in this
    // test.
    LogCapture logs;
    // The default record reads back as written, with no error for its own text.
    const Json::Value written = SettingsJson<PublicWifi>::ToJson(PublicWifi{});
    // "unknown" is a text the reader has to recognise: treating it like "wep" would log an error
    // for each unconfigured network read back.
    EXPECT_EQ(written["AuthMethod"], Json::Value("unknown"));
    const PublicWifi back = SettingsJson<PublicWifi>::FromJson(written);
    EXPECT_EQ(back, PublicWifi{});
    EXPECT_EQ(logs.Count("Unknown auth method found: unknown"), 0);

    // One unreadable method discards the whole record: Enable true and Ssid "lab" come back as
    // false and empty, so no half-read network stays enabled.
    const PublicWifi dropped = SettingsJson<PublicWifi>::FromJson(
        ParseJson(R"({"AuthMethod": "wep", "Enable": true, "Ssid": "lab"})"));
    EXPECT_FALSE(dropped.Enable);
    EXPECT_TRUE(dropped.Ssid.empty());
    EXPECT_EQ(logs.Count("Unknown auth method found: wep"), 1);

    // The secret record falls back to kPsk, unlike the public one, whose default is written as
    // "unknown". The passphrase and key in the text are dropped with the method.
    const SecretWifi secret = SettingsJson<SecretWifi>::FromJson(
        ParseJson(R"({"AuthMethod": "", "Passphrase": "p", "PrivateKey": "k"})"));
    EXPECT_EQ(secret.AuthMethod, WifiAuthMethod::kPsk);
    EXPECT_TRUE(secret.Passphrase.empty());
    EXPECT_TRUE(secret.PrivateKey.empty());
}

TEST_F(SettingsRecordsTest, WifiMethodTextIsReadInAnyCaseAndWrittenInLowerCase)
{
    // "Extra" is no member of the record: reading ignores it, and the whole-object comparison
    // below proves that it is not written back.
    const PublicWifi wifi = SettingsJson<PublicWifi>::FromJson(
        ParseJson(R"({"AuthMethod": "Eap-Tls", "Enable": true, "Ssid": "lab", "Identity": "me",
                      "CaCert": "Y2E=", "ClientCert": "Y2w=", "Extra": 1})"));
    EXPECT_EQ(wifi.AuthMethod, WifiAuthMethod::kEapTls);
    EXPECT_EQ(SettingsJson<PublicWifi>::ToJson(wifi),
              ParseJson(R"({"AuthMethod": "eap-tls", "Enable": true, "Ssid": "lab", "Identity": "me",
                            "CaCert": "Y2E=", "ClientCert": "Y2w="})"));

    // PrivateKey is left out here, and its absence neither raises nor costs the record its
    // passphrase.
    const SecretWifi secret = SettingsJson<SecretWifi>::FromJson(
        ParseJson(R"({"AuthMethod": "PSK", "Passphrase": "secret"})"));
    EXPECT_EQ(secret.AuthMethod, WifiAuthMethod::kPsk);
    EXPECT_EQ(secret.Passphrase, "secret");
    EXPECT_EQ(SettingsJson<SecretWifi>::ToJson(secret)["AuthMethod"], Json::Value("psk"));
}

TEST_F(SettingsRecordsTest, WifiEqualityLooksAtTheMembersTheMethodUses)
{
    // With PSK the identity plays no part, so "me" and "you" make equal records.
    PublicWifi psk{true, WifiAuthMethod::kPsk, "lab", "me", "", ""};
    PublicWifi pskOtherIdentity = psk;
    pskOtherIdentity.Identity = "you";
    EXPECT_EQ(psk, pskOtherIdentity);

    PublicWifi eap{true, WifiAuthMethod::kEapTls, "lab", "me", "ca", "cl"};
    PublicWifi eapOtherSsid = eap;
    eapOtherSsid.Ssid = "office";
    PublicWifi eapDisabled = eap;
    eapDisabled.Enable = false;
    EXPECT_NE(eap, eapOtherSsid);
    EXPECT_NE(eap, eapDisabled);
    EXPECT_NE(eap, psk);

    // With EAP-TLS the passphrase is the member left out of the comparison.
    SecretWifi secretEap{WifiAuthMethod::kEapTls, "one", "key", "pw"};
    SecretWifi secretEapOtherPassphrase = secretEap;
    secretEapOtherPassphrase.Passphrase = "two";
    EXPECT_EQ(secretEap, secretEapOtherPassphrase);
    // The passphrases still differ at this point but were just shown not to count, so the
    // inequality comes from the key's password alone.
    secretEapOtherPassphrase.PrivateKeyPasswd = "pw2";
    EXPECT_NE(secretEap, secretEapOtherPassphrase);

    // Unconfigured records compare whole.
    EXPECT_EQ(PublicWifi{}, PublicWifi{});
    // Only the Ssid is set and the method stays unknown; ignoring members here would hide the
    // first text entered into an empty record.
    PublicWifi unknown;
    unknown.Ssid = "x";
    EXPECT_NE(unknown, PublicWifi{});
    SecretWifi secretUnknown{WifiAuthMethod::kUnknown, "a", "", ""};
    EXPECT_EQ(secretUnknown, secretUnknown);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_NE(secretUnknown, (SecretWifi{WifiAuthMethod::kUnknown, "b", "", ""}));
}

TEST_F(SettingsRecordsTest, RewritingAnUnconfiguredNetworkIsNoChange)
{
    SettingsValue<PublicWifi> network(PublicWifi{}, loop_);
    SignalLog log;
    log.Watch(network);
    // Switched on before the rewrite, so that a record wrongly taken as different would show up as
    // a waiting change.
    network.EnableValidation();
    network.FromJson(SettingsJson<PublicWifi>::ToJson(PublicWifi{}));
    EXPECT_FALSE(network.HasUnvalidatedChange());
    EXPECT_THAT(log.Take(), IsEmpty());

    PublicWifi psk{true, WifiAuthMethod::kPsk, "lab", "", "", ""};
    network.SetValue(psk);
    // A certificate does not count for PSK, so the second SetValue sees an equal record and the
    // log holds one pair of events for two calls.
    psk.CaCert = "ignored for psk";
    network.SetValue(psk);
    EXPECT_THAT(log.Take(), ElementsAre("/0->lab/1", "changed"));
    EXPECT_TRUE(network.HasUnvalidatedChange());
}

TEST_F(SettingsRecordsTest, PlainRecordsRoundTripAndReadAbsentKeysAsZero)
{
    const kesto::Volume volume{true, 0.1F};
    const Json::Value json = SettingsJson<kesto::Volume>::ToJson(volume);
    // The float is widened, not rounded to its short decimal form: 0.1F becomes about 0.1000000015
    // as a double. Narrowing that again gives exactly 0.1F, which the round trip relies on.
    EXPECT_EQ(json["Volume"].asDouble(), static_cast<double>(0.1F));
    EXPECT_NE(json["Volume"].asDouble(), 0.1);
    EXPECT_EQ(SettingsJson<kesto::Volume>::FromJson(json), volume);

    // 5000000000 exceeds 32 bits (at most 4294967295), so a narrower step in either direction
    // would break the round trip.
    const kesto::Delay delay{true, 5000000000LL};
    EXPECT_EQ(SettingsJson<kesto::Delay>::FromJson(SettingsJson<kesto::Delay>::ToJson(delay)), delay);
    EXPECT_EQ(SettingsJson<kesto::Delay>::FromJson(ParseJson(R"({"Enable": true})")).Duration, 0);
    EXPECT_EQ(SettingsJson<kesto::CalibrationSlot>::FromJson(ParseJson(R"({"Enable": true})")).Slot, 0);

    // Eleven constructor arguments have to give eleven keys; the size check also catches a key
    // that writer and reader both forgot.
    const kesto::PublicActiveDirectory directory(true, "dc", 636, "simple", true, "cn=svc", "svc", "ou=users",
                                                 "(objectClass=user)", "ca.pem", "PEM");
    const Json::Value written = SettingsJson<kesto::PublicActiveDirectory>::ToJson(directory);
    EXPECT_EQ(written.size(), 11U);
    EXPECT_EQ(SettingsJson<kesto::PublicActiveDirectory>::FromJson(written), directory);
    EXPECT_EQ(SettingsJson<kesto::PublicActiveDirectory>::FromJson(ParseJson(R"({"Enable": true})")).Port, 0);

    // The two flags differ so that a mix-up on one side only makes the records unequal.
    const kesto::RestAPI api{true, false};
    EXPECT_EQ(SettingsJson<kesto::RestAPI>::FromJson(SettingsJson<kesto::RestAPI>::ToJson(api)), api);
    const kesto::MeshSynchronization mesh{true};
    EXPECT_EQ(SettingsJson<kesto::MeshSynchronization>::FromJson(SettingsJson<kesto::MeshSynchronization>::ToJson(mesh)),
              mesh);
    const kesto::SecretActiveDirectory password{"pw"};
    EXPECT_EQ(SettingsJson<kesto::SecretActiveDirectory>::FromJson(
                  SettingsJson<kesto::SecretActiveDirectory>::ToJson(password)),
              password);
}

TEST_F(SettingsRecordsTest, UnconvertibleMemberLeavesTheSettingAsItWas)
{
    SettingsValue<kesto::Volume> volume(kesto::Volume{true, 2.0F}, loop_);
    volume.EnableValidation();
    // Current and validated value now differ (3 and 2), so the checks at the end can tell whether
    // a failed read touched either.
    volume.SetValue(kesto::Volume{true, 3.0F});
    // "yes" is no JSON boolean while the volume is fine: the record must convert completely before
    // anything is stored. The array below fails earlier, as it cannot be asked for a key.
    EXPECT_THROW(volume.FromJson(ParseJson(R"({"Enable": "yes", "Volume": 1})")), Json::LogicError);
    EXPECT_THROW(volume.FromJson(ParseJson("[1]")), Json::LogicError);
    EXPECT_EQ(volume.GetValue().Volume, 3.0F);
    EXPECT_EQ(volume.GetValidatedValue().Volume, 2.0F);
}

TEST_F(SettingsRecordsTest, RecordListsUseTheObjectFormPerEntry)
{
    kesto::SettingsNode root(loop_);
    auto& volumes = root.AddList<SettingsValue<kesto::Volume>>("Volumes");
    volumes.AppendElement().SetValue(kesto::Volume{true, 100.0F});
    volumes.AppendElement().SetValue(kesto::Volume{false, 500.0F});
    Json::Value json;
    root.ToJson(json);
    // Json::Value compares number types too, hence 100.0 in the expected text: a plain 100 would
    // parse as an integer and not equal the real number written.
    EXPECT_EQ(json, ParseJson(R"({"Volumes": [{"Enable": true, "Volume": 100.0},
                                              {"Enable": false, "Volume": 500.0}]})"));
    // List entries are addressed by an index from zero, so "1" replaces {false, 500}. The integer
    // 250 is accepted for a float member.
    root.FromJson({"Volumes", "1"}, ParseJson(R"({"Enable": true, "Volume": 250})"));
    EXPECT_EQ(volumes.GetElement(1).GetValue(), (kesto::Volume{true, 250.0F}));
}

}  // namespace
