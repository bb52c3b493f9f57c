/*
 * Checks the time calibration from raw readings to the finished certificate. Head readings and two
 * NTP time stamps go into a TimeCalibrationStatus, whose result feeds CreateTimeCertificate
 * together with settings, version, component and head data; the tests then look into the JSON by
 * section and key. The fixture builds those sources itself, so a certificate can be made without
 * an instrument. Ids and signing are tested through CertificateJson, where signing changes the
 * certificate in place and is accepted once.
 */
#include "korvan-logic/device/time/TimeCertificate.h"

#include <regex>

#include <gtest/gtest.h>
#include <json/writer.h>

#include "korvan-logic/gas/calibration/CertificateJson.h"
#include "korvan-logic/settings/ComponentRecords.h"
#include "korvan-logic/settings/VersionInformation.h"
#include "../../settings/SettingsTestSupport.h"

namespace {

using korvan::NTPTimeStamp;
using korvan::TimeCalibrationStatus;
using namespace std::chrono_literals;

// Adds the head readings in list order and then the two time stamps. The caller decides how many
// head readings there are; four of them with the two stamps make a complete measurement. The
// target time is fixed at 100 s, whatever interval the readings cover.
TimeCalibrationStatus Measured(float tolerance, std::vector<std::uint64_t> head, NTPTimeStamp first,
                               NTPTimeStamp second)
{
    TimeCalibrationStatus status(100s, tolerance);
    for (const std::uint64_t reading : head) {
        status.AddHeadMeasurement(reading);
    }
    status.AddNtpMeasurement(first);
    status.AddNtpMeasurement(second);
    return status;
}

TEST(TimeCalibrationStatusTest, ResultFollowsTheMeasurementRule)
{
    // The head counts in milliseconds, the reference in seconds plus a fraction. The deviation is
    // a percentage of the reference interval: 100,250 ms against 100 s is 250 / 100,000 = 0.25 %.
    // The value 0.25 is exact in float and in double, so the equality case is decided by the rule
    // and not by rounding, while 0.24F lies below it.
    const struct {
        const char* what;
        float tolerance;
        std::vector<std::uint64_t> head;
        NTPTimeStamp first, second;
        double deviation;
        bool passed;
    } cases[] = {
        {"100,000 ms against 100 s", 0.0F, {1000, 1002, 101000, 101002}, {500, 0}, {600, 0}, 0.0, true},
        // Head 100,250 ms against 100 s: +0.25 %, the tolerance itself.
        {"deviation equal to the tolerance", 0.25F, {0, 0, 100250, 100250}, {500, 0}, {600, 0}, 0.25, true},
        {"just above the tolerance", 0.24F, {0, 0, 100250, 100250}, {500, 0}, {600, 0}, 0.25, false},
        // 5 s plus the largest fraction equals 6 s.
        {"largest fraction is 1000 ms", 0.0F, {0, 0, 1000, 1000}, {5, 0xFFFFFFFFu}, {7, 0}, 0.0, true},
        {"odd half millisecond dropped", 0.0F, {0, 1, 100000, 100001}, {0, 0}, {100, 0}, 0.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = Measured(c.tolerance, c.head, c.first, c.second).GetResult();
        ASSERT_TRUE(result.has_value());
        EXPECT_NEAR(result->relativeDeviation, c.deviation, 1e-9);
        EXPECT_EQ(result->passed, c.passed);
        EXPECT_EQ(result->targetTime, 100s);
    }
    // Both stamps are equal, so there is no reference interval to divide by. A result still comes
    // back, and it fails although the head readings show no time passing either and the tolerance
    // is 5 %.
    const auto same = Measured(5.0F, {0, 0, 0, 0}, {7, 0}, {7, 0}).GetResult();
    ASSERT_TRUE(same.has_value());
    EXPECT_FALSE(same->passed);  // a zero reference interval never passes

    // Four head readings and two stamps are complete. A fifth reading makes the measurement
    // incomplete again, so GetResult returns nothing rather than choosing four of the five. A
    // status without readings returns nothing either.
    auto five = Measured(1.0F, {0, 0, 100000, 100000}, {0, 0}, {100, 0});
    EXPECT_TRUE(five.IsMeasurementComplete());
    five.AddHeadMeasurement(100001);
    EXPECT_FALSE(five.IsMeasurementComplete());
    EXPECT_FALSE(five.GetResult().has_value());
    EXPECT_FALSE(TimeCalibrationStatus(100s, 1.0F).GetResult().has_value());
}

// Member order matters: settings_ is made from files_, and versions_ and components_ take root_,
// so files_ and root_ must be declared first. The members are ready when the constructor body
// runs, which fills in the values the certificate test looks for later.
class TimeCertificateTest : public ::testing::Test {
protected:
    TimeCertificateTest()
    {
        auto& repository = *settings_->GetSettingsRepository();
        repository.GetSettings().SetValue<std::string>("InstrumentLabel", "Lab 7");
        versions_->ReadVersions();
        components_->SetHwSerialNumber("KV0042");
        head_.unique_id = "HEAD-1";
        head_.fw_version = "3.1.4";
    }
    // This body runs before the members are destroyed, so whatever the loop still does here finds
    // the settings, files and components alive.
    ~TimeCertificateTest() override { kesto::testing::RunUntilIdle(); }

    // Makes a certificate from a passing measurement. The head readings lie 100,100 ms apart, from
    // 1000 to 101100 and from 1010 to 101110, against a reference of 100 s. That is a deviation of
    // 0.1 % under a tolerance of 0.25 %.
    Json::Value Create(bool indicatePassFail)
    {
        const auto result = Measured(0.25F, {1000, 1010, 101100, 101110}, {3'900'000'000u, 0},
                                     {3'900'000'100u, 0}).GetResult();
        EXPECT_TRUE(result.has_value());
        return korvan::CreateTimeCertificate("ACME", settings_->GetSettingsRepository(), versions_, components_,
                                             head_, "127.0.0.1", *result, indicatePassFail)
            .GetJson();
    }

    korvan::testing::SettingsFiles files_;
    std::shared_ptr<korvan::Settings> settings_ = files_.Start();
    kesto::testing::TempDir root_;
    std::shared_ptr<korvan::VersionInfo> versions_ = std::make_shared<korvan::VersionInfo>(root_.Path().string());
    // On a file of its own: a serial number is taken only once written.
    std::shared_ptr<korvan::ComponentsInfo> components_ = std::make_shared<korvan::ComponentsInfo>(
        [this] {
            auto file = std::make_shared<kesto::JsonFile>(nullptr);
            file->SetWritableFile(root_ / "instrument-components.json");
            return file;
        }(),
        files_.audit_, files_.loop_, [] { return kesto::DateTime{0}; });
    korvan::gas::HeadInformationData head_;
};

TEST_F(TimeCertificateTest, CertificateHasTheSixSectionsInKeyOrder)
{
    const Json::Value certificate = Create(true);
    // JsonCpp keeps object members sorted by key, so the expected lists are alphabetical, and an
    // added, missing or renamed key fails the comparison.
    EXPECT_EQ(certificate.getMemberNames(), (std::vector<std::string>{"Base", "Calibration", "Device", "Head",
                                                                      "Measurements", "ReferenceMeasurements"}));
    const Json::Value& calibration = certificate["Calibration"];
    EXPECT_EQ(calibration.getMemberNames(),
              (std::vector<std::string>{"CalibrationDate", "CalibrationDateString", "CertificateId", "Company",
                                        "LastAdjustmentDate", "LastAdjustmentReferenceDeviceSerialNumber",
                                        "RelativeDeviation", "Result", "TargetTimeInSeconds", "UserName"}));
    EXPECT_EQ(calibration["Result"], "Passed");
    EXPECT_NEAR(calibration["RelativeDeviation"].asDouble(), 0.1, 1e-9);
    EXPECT_EQ(calibration["Company"], "ACME");
    EXPECT_EQ(calibration["UserName"], "");
    EXPECT_EQ(calibration["LastAdjustmentReferenceDeviceSerialNumber"], "N/A");
    EXPECT_FLOAT_EQ(calibration["TargetTimeInSeconds"].asFloat(), 100.0F);
    // The head's 100,100 ms come out as 100.1 s, next to the reference's 100 s. As 100.1 is not
    // exact in binary, the comparison allows a few rounding steps.
    EXPECT_FLOAT_EQ(certificate["Measurements"]["ReferenceTimeInSeconds"].asFloat(), 100.1F);
    EXPECT_FLOAT_EQ(certificate["ReferenceMeasurements"]["ReferenceTimeInSeconds"].asFloat(), 100.0F);
    EXPECT_EQ(certificate["ReferenceMeasurements"]["ReferenceTimeServerAddress"], "127.0.0.1");
    EXPECT_EQ(certificate["Device"]["InstrumentLabel"], "Lab 7");
    EXPECT_EQ(certificate["Device"]["CustomerAddress"].size(), 3U);
    EXPECT_EQ(certificate["Head"]["UniqueId"], "HEAD-1");
    EXPECT_EQ(certificate["Base"]["SerialNumber"], "KV0042");
    EXPECT_TRUE(std::regex_match(certificate["Base"]["HwVersion"].asString(), std::regex("[0-9]{2}_[0-9]{2}")));
    // The id is the base's serial number, eight digits, a hyphen and six digits, then a number
    // from 100000 to 999999, as its first digit may not be zero. regex_match has to cover the
    // whole string, so extra characters fail too.
    EXPECT_TRUE(std::regex_match(calibration["CertificateId"].asString(),
                                 std::regex("KV0042[0-9]{8}-[0-9]{6}[1-9][0-9]{5}")));

    // Without the pass or fail indication the same measurement gets a fixed text as its result,
    // and the deviation key is left out rather than written as zero or null.
    const Json::Value tracked = Create(false);
    EXPECT_EQ(tracked["Calibration"]["Result"], "Tracked externally");
    EXPECT_FALSE(tracked["Calibration"].isMember("RelativeDeviation"));
}

TEST_F(TimeCertificateTest, IdsWithinOneSecondDifferAndTheCGeneratorIsLeftAlone)
{
    // Seeding with 7 twice replays the same sequence. One number is drawn before the ids are made
    // and two after; if making an id called rand or srand, the later draws would no longer match
    // the sequence.
    std::srand(7);
    const int expected[] = {std::rand(), std::rand(), std::rand()};
    std::srand(7);
    const int first = std::rand();
    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        ids.insert(korvan::CertificateJson::CreateCertificateId(Json::Value(), "S", 1'700'000'000));
    }
    EXPECT_EQ(first, expected[0]);
    EXPECT_EQ(std::rand(), expected[1]);
    EXPECT_EQ(std::rand(), expected[2]);
    // Serial number and time are the same for the 20 ids, so they differ in their generated part
    // alone. Asking for at least 16 different ids leaves room for up to four chance repeats.
    EXPECT_GT(ids.size(), 15U);
}

TEST_F(TimeCertificateTest, ParsingSigningAndTheStoredText)
{
    // Text that is no JSON gives no certificate, while an empty object gives one without sections:
    // parsing does not demand that the sections are there.
    EXPECT_FALSE(korvan::TimeCertificateData::FromJsonString("not json").has_value());
    const auto empty = korvan::TimeCertificateData::FromJsonString("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->GetJson().getMemberNames().empty());

    Json::Value certificate = Create(true);
    const auto reread = korvan::TimeCertificateData::FromJsonString(
        korvan::CertificateJson::ToStyledString(certificate));
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->GetJson(), certificate);

    EXPECT_FALSE(korvan::CertificateJson::IsSigned(certificate));
    // Sign joins the two names with a space and stores them as the user name, which was empty
    // until then. The second call returns false, because a signed certificate takes no other
    // signature.
    EXPECT_TRUE(korvan::CertificateJson::Sign(certificate, {"Ada", "Lovelace"}));
    EXPECT_EQ(korvan::CertificateJson::GetString(certificate, "Calibration", "UserName"), "Ada Lovelace");
    EXPECT_TRUE(korvan::CertificateJson::IsSigned(certificate));
    EXPECT_FALSE(korvan::CertificateJson::Sign(certificate, {"Eve", ""}));
    EXPECT_GT(korvan::CertificateJson::GetInt64(certificate, "Calibration", "CalibrationDate"), 1'700'000'000);
}

}  // namespace
