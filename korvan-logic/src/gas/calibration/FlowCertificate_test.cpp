/*
 * Tests a flow certificate from building through parsing to signing. The fixture sets up settings,
 * version and component objects on temporary files, Point makes calibration points with known
 * readings, and Build turns them into a certificate. The tests cover the layout of the lists and
 * the JSON round trip, the defaults for odd documents, and the device signature, checked both with
 * openssl and against lists of trusted keys.
 */
#include "korvan-logic/gas/calibration/FlowCertificateData.h"

#include <regex>

#include <sodium.h>

#include <gtest/gtest.h>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/SystemCommandHelper.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/gas/calibration/CalibrationStatus.h"
#include "korvan-logic/settings/ComponentRecords.h"
#include "korvan-logic/settings/DeviceKeys.h"
#include "korvan-logic/settings/VersionInformation.h"
#include "../../settings/SettingsTestSupport.h"

namespace korvan::gas {
namespace {

// Adds one sample per quantity, so each mean is simply that sample. Mode 1 leaves flows
// unconverted, and the deviation depends on reference and flow alone: 28.3 against 28.3 gives 0,
// while 101.0 against 100.0 gives 1 percent, beyond both tolerances of 0.025 and 0.05 percent.
std::shared_ptr<CalibrationStatus> Point(const std::string& lid, float flow, int slot, float reference, bool device)
{
    auto status = std::make_shared<CalibrationStatus>(1, 0.025F / 100.0F, 0.05F / 100.0F);
    status->SetCalibrationPoint(std::make_shared<CalibrationPoint>(lid, flow, 1, slot));
    status->AddRefVolumeFlow(reference);
    status->AddRefPressure(1002.5F);
    status->AddRefTemperature(20.5F);
    status->AddAmbientPressure(1000.0F);
    status->AddAmbientTemperature(21.0F);
    status->AddAmbientHumidity(40.0F);
    // Differs from the target without affecting the verdict, which compares the reference flow
    // only.
    status->AddHeadVolumeFlow(flow + 0.5F);
    if (device) {
        status->SetReferenceDevice(AnemometerDeviceInformation{
            .hwVersion = 2, .fwVersion = 1.2, .regSerial = 4711, .calibDateTime = "2024-03-01T23:30:00 Z"});
    }
    return status;
}

// The order of the members matters: settings_ is started from files_, and versions_ and
// components_ use root_, so those must be declared earlier. Destruction runs in reverse, so the
// directories outlive the objects that work in them.
class FlowCertificateTest : public ::testing::Test {
protected:
    FlowCertificateTest()
    {
        settings_->GetSettingsRepository()->GetSettings().SetValue<std::string>("InstrumentLabel", "Lab 7");
        versions_->ReadVersions();
        // Becomes the prefix of the certificate ID that the first test matches.
        components_->SetHwSerialNumber("KV0042");
        head_.unique_id = "HEAD-1";
        head_.fw_version = "3.1.4";
    }
    // The destructor body runs before the members are destroyed, so work still queued finds them
    // alive.
    ~FlowCertificateTest() override { kesto::testing::RunUntilIdle(); }

    // Fixes operation mode 1 and passes no last adjustment, which is where the "LPM", the "N/A"
    // and the date 0 expected below come from.
    FlowCertificateData Build(std::vector<std::shared_ptr<CalibrationStatus>> points, bool passFail = true)
    {
        return FlowCertificateData(1, std::string("ACME"), settings_->GetSettingsRepository(), points, versions_,
                                   components_, head_, std::nullopt, std::nullopt, passFail);
    }

    // A command without a result fails the test but still returns an empty text, so callers can
    // search the output directly.
    std::string Run(const std::vector<std::string>& argv)
    {
        const auto result = kesto::SystemCommandHelper::Run(argv);
        EXPECT_TRUE(result.has_value());
        return result ? result->output : std::string();
    }

    korvan::testing::SettingsFiles files_;
    std::shared_ptr<korvan::Settings> settings_ = files_.Start();
    kesto::testing::TempDir root_;
    std::shared_ptr<VersionInfo> versions_ = std::make_shared<VersionInfo>(root_.Path().string());
    // On a file of its own: a serial number is taken only once written.
    std::shared_ptr<ComponentsInfo> components_ = std::make_shared<ComponentsInfo>(
        [this] {
            auto file = std::make_shared<kesto::JsonFile>(nullptr);
            file->SetWritableFile(root_ / "instrument-components.json");
            return file;
        }(),
        files_.audit_, files_.loop_, [] { return kesto::DateTime{0}; });
    HeadInformationData head_;
};

TEST_F(FlowCertificateTest, TwoPointsGiveSevenSectionsAndArraysOfTwo)
{
    // The second point has no device and is 1 percent off, so the lists hold a regular entry
    // followed by a fallback or a failure.
    const auto certificate = Build({Point("A", 28.3F, 1, 28.3F, true), Point("B", 100.0F, 2, 101.0F, false)});
    const auto& json = certificate.GetJson();
    // jsoncpp returns member names sorted, not in the order in which they were written.
    EXPECT_EQ(json.getMemberNames(), (std::vector<std::string>{"Anemometer", "Base", "Calibration", "Device", "Head",
                                                                "Measurements", "ReferenceMeasurements"}));
    // Each of these lists needs one entry per point, even where the device is missing.
    for (const auto& [section, key] : std::vector<std::pair<std::string, std::string>>{
             {"Calibration", "RelativeDeviation"}, {"Calibration", "Result"}, {"Anemometer", "SerialNumber"},
             {"Anemometer", "CalibrationDate"}, {"ReferenceMeasurements", "Flow"}, {"Measurements", "Slot"},
             {"Measurements", "Flow"}}) {
        EXPECT_EQ(json[section][key].size(), 2U) << section << "/" << key;
    }
    // Serial number, local date, local time, and a six-digit number that cannot start with 0.
    EXPECT_TRUE(std::regex_match(certificate.GetString("Calibration", "CertificateId"),
                                 std::regex("KV0042-[0-9]{8}-[0-9]{6}-[1-9][0-9]{5}")));
    EXPECT_EQ(certificate.GetStringList("Anemometer", "SerialNumber"), (std::vector<std::string>{"4711", "N/A"}));
    EXPECT_EQ(certificate.GetStringAt("Anemometer", "FwVersion", 0), "1.200000");
    EXPECT_EQ(certificate.GetStringList("Calibration", "Result"), (std::vector<std::string>{"Passed", "Failed"}));
    // Slots are stored as numbers, so the same list can be read as text and as integers.
    EXPECT_EQ(certificate.GetStringList("Measurements", "Slot"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(certificate.GetIntList("Measurements", "Slot"), (std::vector<int>{1, 2}));
    // (101.0 - 100.0) / 100.0 * 100 gives 1.
    EXPECT_FLOAT_EQ(certificate.GetFloatAt("Calibration", "RelativeDeviation", 1), 1.0F);
    EXPECT_EQ(certificate.GetString("Measurements", "OperationMode"), "LPM");
    EXPECT_EQ(certificate.GetString("Calibration", "LastAdjustmentDateString"), "N/A");
    EXPECT_EQ(certificate.GetInt64("Calibration", "LastAdjustmentDate"), 0);
    EXPECT_FALSE(certificate.HaveAllPointsPassed());
    EXPECT_TRUE(certificate.IsNotTrackedExternally());

    const auto again = FlowCertificateData::FromJsonString(certificate.ToStyledString());
    ASSERT_TRUE(again);
    // The comparison in jsoncpp covers the type as well as the value, so a target flow of 100.0
    // has to come back as a real number and not as an integer.
    EXPECT_EQ(again->GetJson(), json);

    // The point is within tolerance, but its result reads "Tracked externally" and so does not
    // count as passed either.
    const auto tracked = Build({Point("A", 28.3F, 1, 28.3F, true)}, false);
    EXPECT_FALSE(tracked.IsNotTrackedExternally());
    EXPECT_FALSE(tracked.HaveAllPointsPassed());
    // With no points there is no Result list, which counts as passed, and Measurements holds only
    // the operation mode.
    const auto none = Build({});
    EXPECT_TRUE(none.HaveAllPointsPassed());
    EXPECT_FALSE(none.GetJson()["Measurements"].isMember("Slot"));
    EXPECT_EQ(none.GetString("Measurements", "OperationMode"), "LPM");
}

TEST_F(FlowCertificateTest, ParsingAndAccessorsOfForeignDocuments)
{
    EXPECT_FALSE(FlowCertificateData::FromJsonString("{"));
    // Spaces before {} are valid JSON; the 70002 characters are refused for their length.
    EXPECT_FALSE(FlowCertificateData::FromJsonString(std::string(70000, ' ') + "{}"));
    const auto empty = FlowCertificateData::FromJsonString("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->GetString("Calibration", "UserName"), "");
    EXPECT_EQ(empty->GetFloat("Calibration", "X"), 0.0F);
    EXPECT_TRUE(empty->GetStringList("Calibration", "Result").empty());
    EXPECT_FALSE(empty->IsSigned());
    // Values of the wrong kind must read like missing ones: Calibration is an array here, and Slot
    // is a single number instead of a list.
    const auto odd = FlowCertificateData::FromJsonString(R"({"Calibration": [1], "Measurements": {"Slot": 3}})");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->GetString("Calibration", "UserName"), "");
    EXPECT_TRUE(odd->GetIntList("Measurements", "Slot").empty());
    // The first mode past the table of names.
    EXPECT_EQ(FlowCertificateData::ToString(4), "");
    EXPECT_EQ(AnemometerCalibrationDate("garbage"), "N/A");
}

TEST_F(FlowCertificateTest, SignedByNameAndDeviceKeyVerifiableWithOpenssl)
{
    auto certificate = Build({Point("A", 28.3F, 1, 28.3F, true), Point("B", 100.0F, 2, 101.0F, false)});
    // libsodium writes exactly these sizes through the pointers, so the buffers must have them
    // before the key pair is made.
    kesto::Binary publicKey(crypto_sign_PUBLICKEYBYTES);
    kesto::Binary privateKey(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(publicKey.data(), privateKey.data());
    settings::DeviceKeys keys(privateKey, publicKey);
    ASSERT_TRUE(certificate.Sign({"Ann", "Lee"}, keys));
    EXPECT_EQ(certificate.GetString("Calibration", "UserName"), "Ann Lee");
    // The name is already set, so a second signature is refused with or without a key, and the
    // first name stays.
    EXPECT_FALSE(certificate.Sign({"Eve", ""}, keys));
    EXPECT_FALSE(certificate.Sign({"Eve", ""}));
    EXPECT_EQ(certificate.GetString("Calibration", "UserName"), "Ann Lee");

    // The signature covers the styled text without the signature member.
    auto unsignedCopy = certificate.Copy();
    unsignedCopy["Calibration"].removeMember("DeviceSignature");
    const auto signature = kesto::DecodeBase64(certificate.GetJson()["Calibration"]["DeviceSignature"]["Signature"].asString());
    const auto der = kesto::DecodeBase64(certificate.GetJson()["Calibration"]["DeviceSignature"]["PublicKey"].asString());
    // Must match the signed text byte for byte, including the line break that ends the styled
    // form.
    kesto::WriteToFile(root_.Path() / "text", unsignedCopy.toStyledString());
    kesto::WriteToFile(root_.Path() / "signature", signature);
    kesto::WriteToFile(root_.Path() / "key.der", der);
    // The stored key is in DER form and goes to openssl unchanged. With -rawin it gets the text
    // itself, since Ed25519 signs the message and not a digest made beforehand.
    EXPECT_NE(Run({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", root_.Path() / "key.der",
                   "-rawin", "-in", root_.Path() / "text", "-sigfile", root_.Path() / "signature"})
                  .find("Signature Verified Successfully"),
              std::string::npos);

    // The certificate carries its key in DER form; both sides are reduced to raw bytes before they
    // are compared.
    const std::vector<kesto::Binary> trusted{keys.GetPublicKey()};
    const auto read = FlowCertificateData::FromJsonString(certificate.ToStyledString(), trusted);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->IsSigned());

    // One changed number alters the rebuilt text, so the signature no longer fits. The document is
    // still returned, only with its user name cleared.
    auto changed = certificate.Copy();
    changed["Measurements"]["TargetFlow"][0] = 28.4;
    const auto tampered = FlowCertificateData::FromJsonString(changed.toStyledString(), trusted);
    ASSERT_TRUE(tampered);
    EXPECT_FALSE(tampered->IsSigned());

    // The signature itself verifies here, but an empty key list holds no match.
    const auto stranger = FlowCertificateData::FromJsonString(certificate.ToStyledString(), {});
    ASSERT_TRUE(stranger);
    EXPECT_FALSE(stranger->IsSigned()) << "a key that is not trusted does not sign";

    auto byName = Build({Point("A", 28.3F, 1, 28.3F, true)});
    EXPECT_FALSE(byName.Sign({"", ""}));
    // One part of the name is enough, and it gets no trailing space. This form of Sign adds no
    // device signature.
    EXPECT_TRUE(byName.Sign({"Ann", ""}));
    const auto old = FlowCertificateData::FromJsonString(byName.ToStyledString(), trusted);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->GetString("Calibration", "UserName"), "Ann") << "no device signature reads as before";
}

}  // namespace
}  // namespace korvan::gas
