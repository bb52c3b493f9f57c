/*
 * Runs the charger against registers held in memory and a voltage channel that reads a file in a
 * temporary directory. The fixture shares the register array, the file and the time with the
 * charger, so a test changes what the hardware shows without touching the charger. One test
 * follows a forced reading through the cache, the other removes the file and checks what the
 * charger and a battery controller report.
 */
#include "korvan-logic/device/BatteryChargerBq25713VoltageMonitor.h"

#include <array>

#include <gtest/gtest.h>

#include "kesto-hal/AdcIio.h"
#include "kesto-power/BatteryController.h"
#include "kesto-utils/testing/TempDir.h"

namespace korvan {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The charger chip as 256 byte registers behind an auto-incrementing pointer.
class RegisterModel : public kesto::II2C {
public:
    explicit RegisterModel(std::shared_ptr<std::array<uint8_t, 256>> registers) : registers_(std::move(registers)) {}

    bool Open() override { return open_ = true; }
    bool IsOpen() override { return open_; }
    bool Close() override
    {
        open_ = false;
        return true;
    }
    std::optional<Bytes> Read(size_t count) const override
    {
        Bytes bytes;
        for (size_t i = 0; i < count; ++i) {
            // Reading starts where the last Write left the pointer; the cast wraps the address, so
            // 0xFF is followed by 0x00.
            bytes.push_back((*registers_)[static_cast<uint8_t>(pointer_ + i)]);
        }
        return bytes;
    }
    bool Write(const Bytes& bytes) override
    {
        if (bytes.empty()) {
            return false;
        }
        // The first byte selects the register and the rest are stored from there on, so a write of
        // one byte just sets the address for a later Read.
        pointer_ = bytes[0];
        for (size_t i = 1; i < bytes.size(); ++i) {
            (*registers_)[static_cast<uint8_t>(pointer_ + i - 1)] = bytes[i];
        }
        return true;
    }
    int GetFileDescriptor() override { return -1; }

private:
    std::shared_ptr<std::array<uint8_t, 256>> registers_;
    bool open_ = false;
    uint8_t pointer_ = 0;
};

constexpr uint8_t kVbatRegister = 0x24 + 8;

class ChargerWithVoltageChannelTest : public ::testing::Test {
protected:
    // The raw value 2048 of 4095 times 16 gives about 8.00 V, far enough from the chip's 7.36 V to
    // tell which source answered. The charger takes its time from the member now, so a test moves
    // the clock by adding to it.
    ChargerWithVoltageChannelTest()
    {
        (*registers)[kVbatRegister] = 70;  // 2.88 V + 70 x 64 mV = 7.36 V from the chip
        dir.WriteFile("Vbat_raw", "2048\n");
        kesto::VoltageMonitor::Config config;
        config.Name = "Vbat";
        config.Factor = 16.0F;
        monitor = std::make_shared<kesto::VoltageMonitor>(config);
        monitor->Initialize(std::make_shared<kesto::AdcIio>(dir / "Vbat_raw"));
        charger = std::make_shared<BatteryChargerBq25713VoltageMonitor>(std::make_unique<RegisterModel>(registers),
                                                                        monitor, [this] { return now; });
    }

    kesto::testing::TempDir dir;
    std::shared_ptr<std::array<uint8_t, 256>> registers = std::make_shared<std::array<uint8_t, 256>>();
    std::shared_ptr<kesto::VoltageMonitor> monitor;
    std::chrono::steady_clock::time_point now{100s};
    std::shared_ptr<BatteryChargerBq25713VoltageMonitor> charger;
};

TEST_F(ChargerWithVoltageChannelTest, ForcedReadTakesTheChannelUntilTheCacheExpires)
{
    const float channel = 2048.0F / 4095.0F * 16.0F;
    EXPECT_FLOAT_EQ(channel, charger->GetAdcValues(true)->vbat);
    now += 900ms;
    EXPECT_FLOAT_EQ(channel, charger->GetAdcValues(false)->vbat) << "the cached forced block";
    // Now 1100 ms after the forced read, where 900 ms was still within the cache's life.
    now += 200ms;
    EXPECT_NEAR(7.36F, charger->GetAdcValues(false)->vbat, 1e-5) << "a fresh chip reading";
}

TEST_F(ChargerWithVoltageChannelTest, UnreadableChannelMakesTheForcedReadingUnknown)
{
    std::filesystem::remove(dir / "Vbat_raw");
    EXPECT_FALSE(charger->GetAdcValues(true)->valid);

    kesto::BatteryController controller(std::make_shared<kesto::ChargeEstimator>(), nullptr);
    controller.Initialize({}, charger, {}, nullptr, nullptr, nullptr, nullptr);
    EXPECT_FLOAT_EQ(-1.0F, controller.GetBatteryVoltage(true)) << "unknown, not 0 V";

    // 1280 / 4095 x 16 is about 5.001 V, hence the tolerance. The same charger must recover once
    // the file is back.
    dir.WriteFile("Vbat_raw", "1280\n");
    EXPECT_NEAR(5.0F, controller.GetBatteryVoltage(true), 0.01F);
}

}  // namespace
}  // namespace korvan
