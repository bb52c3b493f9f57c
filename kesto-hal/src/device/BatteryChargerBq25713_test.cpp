/*
 * Runs the real charger driver against an in-memory register block and checks the exact bytes it
 * sends. The fixture and the register model share one RegisterBus: a test presets registers or a
 * failure flag, calls the driver, then looks at the recorded writes, the read count and the
 * captured log. The driver's clock is a lambda over a fixture member, so cache ages are tested by
 * moving that member, without sleeping. Transfer counts build up over a test, so steps that count
 * afresh call ForgetTransfers first.
 */
#include "kesto-hal/BatteryChargerBq25713.h"

#include <array>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The charger chip as a block of 256 byte registers behind an auto-incrementing
// address pointer, with every transfer recorded.
struct RegisterBus {
    std::array<uint8_t, 256> registers{};
    uint8_t pointer = 0;
    bool open = false;
    bool openFails = false;
    bool closed = false;
    bool writeFails = false;
    bool readFails = false;
    // Number of bytes missing from the end of each read; 0 gives full reads.
    size_t shortBy = 0;
    std::vector<Bytes> writes;
    // Counts attempts, so a read that fails through readFails is included.
    int reads = 0;

    // A register read by the driver counts twice here: once for the one-byte write that sets the
    // pointer and once for the read itself.
    int Transfers() const { return static_cast<int>(writes.size()) + reads; }
    // Clears the record only. Register contents, the pointer and the failure flags stay as they
    // are.
    void ForgetTransfers()
    {
        writes.clear();
        reads = 0;
    }
};

class RegisterModel : public II2C {
public:
    explicit RegisterModel(std::shared_ptr<RegisterBus> bus) : bus_(std::move(bus)) {}

    // The assignment is also the result, so a failed open leaves IsOpen reporting false.
    bool Open() override { return bus_->open = !bus_->openFails; }
    bool IsOpen() override { return bus_->open; }
    bool Close() override
    {
        bus_->open = false;
        bus_->closed = true;
        return true;
    }
    std::optional<Bytes> Read(size_t count) const override
    {
        // The method is const but may still count, because the state lives in the shared bus and
        // not in the model.
        ++bus_->reads;
        if (bus_->readFails) {
            return std::nullopt;
        }
        Bytes bytes;
        // Adding shortBy to the index avoids the unsigned wrap that count - shortBy would have
        // when shortBy is larger. With count 10 and shortBy 1 the loop yields 9 bytes. The cast
        // wraps the address from 255 to 0.
        for (size_t i = 0; i + bus_->shortBy < count; ++i) {
            bytes.push_back(bus_->registers[static_cast<uint8_t>(bus_->pointer + i)]);
        }
        return bytes;
    }
    bool Write(const Bytes& bytes) override
    {
        // Recorded before the failure check, so refused writes show up in the record too.
        bus_->writes.push_back(bytes);
        if (bus_->writeFails || bytes.empty()) {
            return false;
        }
        // The first byte is the register address and the rest is data. {0x35} alone only moves the
        // pointer for a following read, while {0x06, 0x2C, 0x07} stores 0x2C in 0x06 and 0x07 in
        // 0x07.
        bus_->pointer = bytes[0];
        for (size_t i = 1; i < bytes.size(); ++i) {
            bus_->registers[static_cast<uint8_t>(bus_->pointer + i - 1)] = bytes[i];
        }
        return true;
    }
    int GetFileDescriptor() override { return -1; }

private:
    std::shared_ptr<RegisterBus> bus_;
};

class ChargerTest : public ::testing::Test {
protected:
    ChargerTest()
    {
        // These two bytes are the identification that GetDeviceInfo prints: 0x40 is 64 and 0x88 is
        // 136.
        bus_->registers[0x2E] = 0x40;
        bus_->registers[0x2F] = 0x88;
        charger_ = std::make_unique<BatteryChargerBq25713>(std::make_unique<RegisterModel>(bus_), [this] { return now_; });
        // Each test starts counting at zero, whatever the construction transferred.
        bus_->ForgetTransfers();
    }

    // The data bytes written to reg by the last write that started there.
    Bytes Written(uint8_t reg) const
    {
        // Searches from the newest write back. The size check skips pointer-only writes, which
        // belong to reads. A longer write that started at a lower register and ran over reg is not
        // found, and without a match the result is empty.
        for (auto it = bus_->writes.rbegin(); it != bus_->writes.rend(); ++it) {
            if (it->size() > 1 && (*it)[0] == reg) {
                return Bytes(it->begin() + 1, it->end());
            }
        }
        return {};
    }

    std::shared_ptr<RegisterBus> bus_ = std::make_shared<RegisterBus>();
    // Read by the driver through the captured this, so it must outlive charger_; members are
    // destroyed in reverse order, which is why charger_ comes last.
    BatteryChargerBq25713::SteadyClock::time_point now_{std::chrono::hours(1)};
    std::unique_ptr<BatteryChargerBq25713> charger_;
};

// Covers both outcomes of opening: the fixture's charger has an open link, while the local one has
// a bus that refuses to open.
TEST_F(ChargerTest, ConstructionOpensTheLinkOnly)
{
    EXPECT_TRUE(bus_->open);
    auto bus = std::make_shared<RegisterBus>();
    bus->openFails = true;
    testing::LogCapture log;
    {
        BatteryChargerBq25713 charger(std::make_unique<RegisterModel>(bus));
        EXPECT_TRUE(log.Contains("Unable open communication"));
        EXPECT_EQ(bus->Transfers(), 0);
        // An unopened link fails silently.
        EXPECT_FALSE(charger.SetChargeCurrent(1.0F, true));
        EXPECT_FALSE(charger.GetStatus(true)->valid);
    }
    // Checked again after the scope ends, because the destructor normally sends its switch-off
    // writes and must not do so on an unopened link.
    EXPECT_EQ(bus->Transfers(), 0);
}

// One setter call with the start register and the data bytes it must send in a single write.
struct SetterCase {
    const char* name;
    std::function<bool(IBatteryCharger&)> call;
    uint8_t reg;
    Bytes bytes;
};

// Charge current goes out low byte first in steps of 64 mA: 1.2 A is nearest to 19 steps, 1216 or
// 0x04C0, hence {0xC0, 0x04}. 8.19 A stays at 127 steps, 0x1FC0, and 9 A is out of range and
// becomes 0. Input current counts 50 mA steps above 50 mA, so 0.5 A is 9. The maximum voltage is
// in millivolts: 12.6 V is 12600, or 0x3138.
TEST_F(ChargerTest, SettersWriteTheRegisterEncodings)
{
    const SetterCase cases[] = {
        {"charge 1.0 A", [](IBatteryCharger& c) { return c.SetChargeCurrent(1.0F, true); }, 0x02, {0x00, 0x04}},
        {"charge 1.2 A", [](IBatteryCharger& c) { return c.SetChargeCurrent(1.2F, false); }, 0x02, {0xC0, 0x04}},
        {"charge 3.0 A", [](IBatteryCharger& c) { return c.SetChargeCurrent(3.0F, true); }, 0x02, {0xC0, 0x0B}},
        {"charge 0.5 A", [](IBatteryCharger& c) { return c.SetChargeCurrent(0.5F, true); }, 0x02, {0x00, 0x02}},
        {"charge 9 A", [](IBatteryCharger& c) { return c.SetChargeCurrent(9.0F, true); }, 0x02, {0x00, 0x00}},
        {"charge 8.19 A", [](IBatteryCharger& c) { return c.SetChargeCurrent(8.19F, true); }, 0x02, {0xC0, 0x1F}},
        {"input 0.5 A", [](IBatteryCharger& c) { return c.SetInputCurrent(0.5F); }, 0x0F, {9, 0x00}},
        {"input 2.0 A", [](IBatteryCharger& c) { return c.SetInputCurrent(2.0F); }, 0x0F, {39, 0x00}},
        {"input 1.0 A", [](IBatteryCharger& c) { return c.SetInputCurrent(1.0F); }, 0x0F, {18, 0x00}},
        {"input 6.35 A", [](IBatteryCharger& c) { return c.SetInputCurrent(6.35F); }, 0x0F, {125, 0x00}},
        {"input 0.01 A", [](IBatteryCharger& c) { return c.SetInputCurrent(0.01F); }, 0x0F, {9, 0x00}},
        {"low input 4.3 V", [](IBatteryCharger& c) { return c.SetLowInputVoltageThreshold(4.3F); }, 0x0A, {0x40, 0x04}},
        {"max 8.4 V", [](IBatteryCharger& c) { return c.SetMaxChargeVoltage(8.4F); }, 0x04, {0xC8, 0x20}},
        {"max 12.6 V", [](IBatteryCharger& c) { return c.SetMaxChargeVoltage(12.6F); }, 0x04, {0x38, 0x31}},
    };
    for (const auto& item : cases) {
        // Lets the size check below count this case's write alone.
        bus_->ForgetTransfers();
        EXPECT_TRUE(item.call(*charger_)) << item.name;
        // Must be an assertion that ends the test, since writes[0] is indexed right after it.
        ASSERT_EQ(bus_->writes.size(), 1u) << item.name;
        Bytes expected{item.reg};
        expected.insert(expected.end(), item.bytes.begin(), item.bytes.end());
        EXPECT_EQ(bus_->writes[0], expected) << item.name;
    }
}

// Currents and voltages are treated differently. An out-of-range current is replaced by a fallback
// that is still written, so the setter returns true; an out-of-range voltage is refused with false
// and nothing reaches the bus.
TEST_F(ChargerTest, OutOfRangeArgumentsWarn)
{
    testing::LogCapture log;
    EXPECT_TRUE(charger_->SetChargeCurrent(9.0F, true));
    EXPECT_TRUE(log.Contains("Charge current is out of bound, 9 A. Set to 0 A."));
    EXPECT_TRUE(charger_->SetInputCurrent(0.01F));
    EXPECT_TRUE(log.Contains("Input current is out of bound, 0.01 A. Set to 0.5 A"));
    EXPECT_TRUE(log.Contains("Setting input current limit to 0.5 A, 0x9"));

    bus_->ForgetTransfers();
    EXPECT_FALSE(charger_->SetMaxChargeVoltage(20.0F));
    EXPECT_FALSE(charger_->SetLowInputVoltageThreshold(2.0F));
    EXPECT_EQ(bus_->Transfers(), 0);
    EXPECT_TRUE(log.Contains("Max charge voltage is out of bound, 20 V. Ignoring command"));
    EXPECT_TRUE(log.Contains("Input voltage is out of bound, 2 V. Ignoring command"));
}

// The order on the bus matters to this test: voltage and current are set before the enable bit,
// which is changed by reading register 0x35 and writing it back.
TEST_F(ChargerTest, OtgSwitchesVoltageCurrentAndEnableBit)
{
    bus_->registers[0x35] = 0x0A;
    testing::LogCapture log;
    EXPECT_TRUE(charger_->SetOtg(true, 5.0F, 1.5F));
    // Four writes make up the sequence: voltage, current, the pointer write for reading 0x35, and
    // the changed switch byte.
    ASSERT_EQ(bus_->writes.size(), 4u);
    EXPECT_EQ(bus_->writes[0], (Bytes{0x06, 0x2C, 0x07}));
    // 1.5 A in steps of 50 mA is 30.
    EXPECT_EQ(bus_->writes[1], (Bytes{0x09, 30}));
    EXPECT_EQ(bus_->writes[2], (Bytes{0x35}));
    // Only bit 4 differs: 0x0A with 0x10 set is 0x1A.
    EXPECT_EQ(bus_->writes[3], (Bytes{0x35, 0x1A}));
    EXPECT_TRUE(log.Contains("Enabling OTG mode: Voltage: 5 V, Current: 1.5 A."));

    // A voltage out of range zeroes the voltage and switches OTG off.
    log.Clear();
    EXPECT_TRUE(charger_->SetOtg(true, 25.0F, 1.0F));
    EXPECT_EQ(Written(0x06), (Bytes{0x00, 0x00}));
    // The register held 0x1A from the step before, so 0x0A shows that bit 4 was cleared and the
    // other bits survived.
    EXPECT_EQ(Written(0x35), (Bytes{0x0A}));
    EXPECT_TRUE(log.Contains("OTG voltage is out of bound, 25 V. Disabling OTG."));
    EXPECT_TRUE(log.Contains("Disabling OTG mode: Voltage: 4.28 V, Current: 1 A."));

    log.Clear();
    EXPECT_TRUE(charger_->SetOtg(true, 5.0F, 7.0F));
    EXPECT_EQ(Written(0x09), (Bytes{0x00}));
    EXPECT_EQ(Written(0x35), (Bytes{0x0A}));
    EXPECT_TRUE(log.Contains("Disabling OTG mode: Voltage: 5 V, Current: 0 A."));

    // A failed switch read leaves the enable register alone and reports failure.
    bus_->ForgetTransfers();
    bus_->readFails = true;
    EXPECT_FALSE(charger_->SetOtg(true, 5.0F, 1.5F));
    // Relies on the record having been cleared, as the earlier steps wrote 0x35 too. The pointer
    // write of the failed read does not count as data.
    EXPECT_TRUE(Written(0x35).empty());
    EXPECT_TRUE(log.Contains("Could not enable OTG mode. "));
}

TEST_F(ChargerTest, OptionByteEditsKeepOtherBits)
{
    // 0x6E is 0110 1110. The 5 second watchdog turns bits 6 and 5 from 11 into 01, giving 0x2E,
    // and low-power mode then sets bit 7, giving 0xAE.
    bus_->registers[0x01] = 0x6E;
    EXPECT_TRUE(charger_->SetWatchdog(IBatteryCharger::WatchdogSettings::Seconds5));
    EXPECT_EQ(Written(0x01), (Bytes{0x2E}));

    EXPECT_TRUE(charger_->SetLowPowerMode(true));
    EXPECT_EQ(Written(0x01), (Bytes{0xAE}));
    EXPECT_TRUE(Written(0x3A).empty());

    // Leaving low-power mode switches the ADC on.
    EXPECT_TRUE(charger_->SetLowPowerMode(false));
    EXPECT_EQ(Written(0x01), (Bytes{0x2E}));
    EXPECT_EQ(Written(0x3A), (Bytes{0xDF, 0xE0}));
}

TEST_F(ChargerTest, DeviceInfoAndAvailability)
{
    EXPECT_EQ(charger_->GetDeviceInfo(), "Manufacturer ID:64, Device ID:136");
    EXPECT_TRUE(charger_->IsAvailable());
    testing::LogCapture log;
    bus_->readFails = true;
    // A failed read yields an empty string, not a text with zero IDs.
    EXPECT_EQ(charger_->GetDeviceInfo(), "");
    EXPECT_FALSE(charger_->IsAvailable());
    EXPECT_TRUE(log.Contains("Could not read device information!"));
    EXPECT_TRUE(log.Contains("Unable to read 2 bytes from 0x2e Errno: "));
}

// A read that returns fewer bytes than asked for is treated like a failed one. No partial result
// is accepted: 9 of the 10 ADC bytes still leave the values invalid.
TEST_F(ChargerTest, ShortReadsAreFailures)
{
    bus_->shortBy = 1;
    testing::LogCapture log;
    EXPECT_FALSE(charger_->IsAvailable());
    EXPECT_FALSE(charger_->GetStatus(true)->valid);
    EXPECT_FALSE(charger_->GetAdcValues(true)->valid);
    EXPECT_TRUE(log.Contains("Unable to read 10 bytes from 0x24, got 9"));
}

TEST_F(ChargerTest, StatusFlagsAndCache)
{
    bus_->registers[0x20] = 0b1110'0011;
    bus_->registers[0x21] = 0b1000'0110;
    const auto* status = charger_->GetStatus(false);
    ASSERT_TRUE(status->valid);
    EXPECT_TRUE(status->inputPresent);
    EXPECT_TRUE(status->fastCharging);
    EXPECT_TRUE(status->preCharging);
    EXPECT_FALSE(status->otgOn);
    EXPECT_TRUE(status->inputOverVoltageFault);
    EXPECT_TRUE(status->inputOverCurrentFault);
    EXPECT_TRUE(status->batteryOverCurrentFault);
    EXPECT_TRUE(status->otgOverVoltageFault);
    EXPECT_TRUE(status->otgUnderVoltageFault);
    // One read delivers both status registers, so the flags come from the same moment.
    EXPECT_EQ(bus_->reads, 1);

    // 0x01 clears bit 7, the input flag, and sets bit 0, the OTG flag. The change stays hidden at
    // an age of 999 ms until a forced read fetches it.
    bus_->registers[0x21] = 0x01;
    now_ += 999ms;
    EXPECT_TRUE(charger_->GetStatus(false)->inputPresent);
    EXPECT_EQ(bus_->reads, 1);
    EXPECT_FALSE(charger_->GetStatus(true)->inputPresent);
    EXPECT_EQ(bus_->reads, 2);
    // The age counts from the forced read, not from the first one. Exactly one second is already
    // too old, so the third read happens here.
    now_ += 1s;
    EXPECT_TRUE(charger_->GetStatus(false)->otgOn);
    EXPECT_EQ(bus_->reads, 3);
}

TEST_F(ChargerTest, AdcValuesCacheAndFailedReads)
{
    // Ten consecutive registers from 0x24 on. The top bit of the three current bytes is ignored:
    // 0x89 counts as 9, 0x82 as 2 and 0x90 as 16. As an example, the 25 gives a vbus of 3.2 + 25 *
    // 0.064 = 4.8 V.
    const uint8_t block[10] = {0xFF, 0x89, 0xFF, 25, 0x82, 0x90, 100, 40, 80, 90};
    std::copy(std::begin(block), std::end(block), bus_->registers.begin() + 0x24);
    const auto* values = charger_->GetAdcValues(false);
    ASSERT_TRUE(values->valid);
    EXPECT_FLOAT_EQ(values->inputCurrentLimit, 0.05F + 9 * 0.05F);
    EXPECT_FLOAT_EQ(values->vbus, 3.2F + 25 * 0.064F);
    EXPECT_FLOAT_EQ(values->dischargeCurrent, 2 * 0.256F);
    EXPECT_FLOAT_EQ(values->chargeCurrent, 16 * 0.064F);
    EXPECT_FLOAT_EQ(values->cmpin, 1.2F);
    EXPECT_FLOAT_EQ(values->inputCurrent, 2.0F);
    EXPECT_FLOAT_EQ(values->vbat, 2.88F + 80 * 0.064F);
    EXPECT_FLOAT_EQ(values->vsys, 2.88F + 90 * 0.064F);

    now_ += 200ms;
    charger_->GetAdcValues(false);
    EXPECT_EQ(bus_->reads, 1);

    // A failed read keeps the old values, marked invalid, and the next call reads again.
    bus_->readFails = true;
    values = charger_->GetAdcValues(true);
    EXPECT_FALSE(values->valid);
    EXPECT_FLOAT_EQ(values->vsys, 2.88F + 90 * 0.064F);
    bus_->readFails = false;
    // No time has passed since the failed read, so it is the invalid mark that forces this one.
    // The count of 3 includes the failed attempt.
    EXPECT_TRUE(charger_->GetAdcValues(false)->valid);
    EXPECT_EQ(bus_->reads, 3);
}

// In read-only mode each call below reports failure without touching the bus, reads included,
// because a read would need a pointer write. It also does so without the error messages of a
// failed transfer.
TEST_F(ChargerTest, ReadOnlyKeepsTheBusSilent)
{
    charger_->SetReadOnly(true);
    testing::LogCapture log;
    EXPECT_FALSE(charger_->IsAvailable());
    EXPECT_FALSE(charger_->GetStatus(true)->valid);
    EXPECT_FALSE(charger_->GetAdcValues(false)->valid);
    EXPECT_FALSE(charger_->SetChargeCurrent(1.0F, true));
    EXPECT_FALSE(charger_->SetInputCurrent(1.0F));
    EXPECT_FALSE(charger_->SetMaxChargeVoltage(8.4F));
    EXPECT_FALSE(charger_->SetLowInputVoltageThreshold(4.3F));
    EXPECT_FALSE(charger_->SetLowPowerMode(false));
    EXPECT_FALSE(charger_->SetWatchdog(IBatteryCharger::WatchdogSettings::Seconds5));
    EXPECT_FALSE(charger_->SetOtg(true, 5.0F, 1.5F));
    EXPECT_EQ(bus_->Transfers(), 0);
    EXPECT_FALSE(log.Contains("Could not"));
    EXPECT_FALSE(log.Contains("Unable"));

    charger_->SetReadOnly(false);
    // Access returns at once, with no need to open the link again.
    EXPECT_TRUE(charger_->IsAvailable());
}

TEST_F(ChargerTest, DestructionSwitchesOtgAndChargingOffAndCloses)
{
    // Starts with OTG enabled through bit 4 and a charge current of 0x0BC0, the 3.0 A code, so
    // that both have something to be switched off.
    bus_->registers[0x35] = 0x1A;
    bus_->registers[0x02] = 0xC0;
    bus_->registers[0x03] = 0x0B;
    charger_.reset();
    // OTG goes first: voltage, zero current, then bit 4 cleared through read and write back. The
    // zero charge current comes last, while the link is still open.
    const std::vector<Bytes> expected = {
        {0x06, 0x2C, 0x07}, {0x09, 0x00}, {0x35}, {0x35, 0x0A}, {0x02, 0x00, 0x00},
    };
    // The record is still readable because the fixture holds its own reference to the bus.
    EXPECT_EQ(bus_->writes, expected);
    EXPECT_EQ(bus_->registers[0x35] & 0x10, 0);
    EXPECT_TRUE(bus_->closed);
}

}  // namespace
}  // namespace kesto
