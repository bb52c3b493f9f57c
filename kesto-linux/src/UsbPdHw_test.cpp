#include "kesto-linux/UsbPdHw.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/RecordingReportWriter.h"
#include "kesto-utils/testing/TempDir.h"

namespace kesto {
namespace {

// A power-supply and a Type-C class directory as the port manager lays them out.
class UsbPdHwTest : public ::testing::Test {
protected:
    UsbPdHwTest()
    {
        std::filesystem::create_directories(dir_.Path() / "psy");
        std::filesystem::create_directories(dir_.Path() / "typec/port0");
        Set("psy/current_now", "1500000");
        Set("psy/voltage_now", "5000000");
        Set("psy/current_max", "3000000");
        Set("psy/type", "USB");
        Set("typec/port0/power_role", "source [sink]");
    }

    void Set(const std::string& name, const std::string& value) { dir_.WriteFile(name, value + "\n"); }
    void Remove(const std::string& name) { std::filesystem::remove(dir_.Path() / name); }

    IUsbPd::Config Config() const { return {dir_ / "psy", dir_ / "typec", 0.9f, 1.2f}; }

    testing::TempDir dir_;
    std::shared_ptr<testing::RecordingReportWriter> audit_ = std::make_shared<testing::RecordingReportWriter>();
    UsbPdHw usbPd_{Config(), audit_};
};

TEST_F(UsbPdHwTest, RoleFollowsTheBracketedRoleAndTheInputVoltage)
{
    const struct {
        const char* roleText;
        const char* microvolts;
        int role;
    } cases[] = {
        {"source [sink]", "5000000", IUsbPd::kRoleSink},
        {"source [sink]", "0", IUsbPd::kRoleUnconnected},
        {"[source] sink", "5000000", IUsbPd::kRoleSource},
        {"[source] sink", "0", IUsbPd::kRoleSource},
        {"source sink", "20000000", IUsbPd::kRoleSink},
    };
    for (const auto& c : cases) {
        Set("typec/port0/power_role", c.roleText);
        Set("psy/voltage_now", c.microvolts);
        const auto* status = usbPd_.GetStatus(true);
        EXPECT_EQ(status->role, c.role) << c.roleText << " " << c.microvolts;
    }
    EXPECT_FLOAT_EQ(usbPd_.GetStatus(false)->inputVoltage, 20.0f);
    EXPECT_TRUE(audit_->Entries().empty());
}

TEST_F(UsbPdHwTest, AdvertisedCurrentOrConfiguredFallbacks)
{
    const struct {
        const char* currentMax;
        float limit;
        float boostLimit;
    } cases[] = {
        {"3000000", 3.0f, 3.0f},
        {"1500000", 1.5f, 1.5f},
        {"0", 0.9f, 1.2f},
        {"4999", 0.9f, 1.2f},
        {"default", 0.9f, 1.2f},
        // Not a number: the measured current (1.5 A) stands in for the advertisement.
        {"unknown", 1.5f, 1.5f},
    };
    for (const auto& c : cases) {
        Set("psy/current_max", c.currentMax);
        usbPd_.UpdateConfiguration();
        const auto* status = usbPd_.GetStatus(false);
        EXPECT_FLOAT_EQ(status->maxInputCurrent, c.limit) << c.currentMax;
        EXPECT_FLOAT_EQ(status->maxInputCurrentWithBoost, c.boostLimit) << c.currentMax;
    }
}

TEST_F(UsbPdHwTest, AdvertisementChangesAreLoggedOnce)
{
    testing::LogCapture log;
    usbPd_.UpdateConfiguration();
    usbPd_.UpdateConfiguration();
    EXPECT_EQ(log.Count("Rp for Max_Current detected:3"), 1);

    Set("psy/current_max", "default");
    usbPd_.UpdateConfiguration();
    usbPd_.UpdateConfiguration();
    EXPECT_EQ(log.Count("Rp for Max_Current not detected:default"), 1);

    Set("psy/current_max", "0");
    usbPd_.UpdateConfiguration();
    usbPd_.UpdateConfiguration();
    EXPECT_EQ(log.Count("Rp for Max_Current not detected:0"), 1);

    Set("psy/current_max", "garbage");
    usbPd_.UpdateConfiguration();
    EXPECT_EQ(log.Count("Parameter value \"" + dir_ / "psy/current_max" + "\" could not be converted to an float!"),
              1);
}

TEST_F(UsbPdHwTest, MissingFileIsAuditedOnEveryRead)
{
    Remove("psy/voltage_now");
    Set("psy/current_now", "2147483648000");  // beyond 32 bits: 2147483.648 A, read as float
    testing::LogCapture log;
    const auto* status = usbPd_.GetStatus(true);
    EXPECT_FLOAT_EQ(status->inputVoltage, 0.0f);
    EXPECT_EQ(status->role, IUsbPd::kRoleUnconnected);
    ASSERT_EQ(audit_->Entries().size(), 1u);
    EXPECT_EQ(audit_->Entries()[0].code, -11394);
    EXPECT_EQ(audit_->Entries()[0].category, IReportWriter::kCategoryError);
    EXPECT_EQ(log.Count("Unable to open device: " + dir_ / "psy/voltage_now"), 1);

    Set("typec/port0/power_role", "[source] sink");
    usbPd_.UpdateConfiguration();
    EXPECT_EQ(usbPd_.GetStatus(false)->role, IUsbPd::kRoleSource);
    EXPECT_EQ(audit_->EntriesWithCode(-11394).size(), 2u);

    // Nothing can be read: one entry per file read.
    audit_->Clear();
    std::filesystem::remove_all(dir_.Path() / "psy");
    std::filesystem::remove_all(dir_.Path() / "typec");
    status = usbPd_.GetStatus(true);
    EXPECT_EQ(audit_->EntriesWithCode(-11394).size(), 4u);
    EXPECT_EQ(status->role, IUsbPd::kRoleUnconnected);
    EXPECT_FLOAT_EQ(status->maxInputCurrent, 0.9f);
    EXPECT_FLOAT_EQ(status->maxInputCurrentWithBoost, 1.2f);
}

TEST_F(UsbPdHwTest, GetStatusWithoutUpdateReadsNothing)
{
    const auto* status = usbPd_.GetStatus(false);
    EXPECT_EQ(status->role, IUsbPd::kRoleUnconnected);
    EXPECT_FLOAT_EQ(status->maxInputCurrent, 0.0f);
    std::filesystem::remove_all(dir_.Path() / "psy");
    usbPd_.GetStatus(false);
    EXPECT_TRUE(audit_->Entries().empty());
}

TEST_F(UsbPdHwTest, SelfTestChecksThePowerSupplyType)
{
    auto results = std::make_shared<std::vector<SelfTestResult>>();
    usbPd_.RunSelfTest(results);
    Set("psy/type", "Battery");
    usbPd_.RunSelfTest(results);
    EXPECT_TRUE(audit_->Entries().empty());
    Remove("psy/type");
    usbPd_.RunSelfTest(results);

    ASSERT_EQ(results->size(), 3u);
    EXPECT_TRUE((*results)[0].passed);
    EXPECT_EQ((*results)[0].text, "Communication with USB PD chip works");
    EXPECT_FALSE((*results)[1].passed);
    EXPECT_FALSE((*results)[2].passed);
    EXPECT_EQ((*results)[2].text, "Communication with USB PD chip failed");
    EXPECT_EQ(audit_->EntriesWithCode(-11394).size(), 1u);

    // Through the self-test view as the coordinator holds it.
    Set("psy/type", "USB");
    ISelfTestable& selfTestable = usbPd_;
    selfTestable.RunSelfTest(results);
    EXPECT_TRUE(results->back().passed);
}

}  // namespace
}  // namespace kesto
