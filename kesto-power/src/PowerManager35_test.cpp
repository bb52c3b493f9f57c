/*
 * Drives a PowerManager, built inside a PowerRig, through its public calls and then checks the
 * traces left behind: files below a temporary directory, commands kept by a runner, report
 * entries, a list of action numbers and the state id. Tests interested in one step call
 * ClearTraces first, because building the rig already enters a state and leaves traces of its own.
 * The last two tests exercise the simulated charger and the simulated USB supply, with time and
 * voltages set by the test.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kesto-hal/AdcIio.h"
#include "kesto-utils/StringUtils.h"
#include "kesto-utils/SystemTime.h"
#include "testing/PowerRig.h"
#include "testing/ScriptedCharger.h"

namespace kesto {
namespace {

using testing::PowerRig;

// A missing file gives an empty string, the same as an empty file, so a test that cares about the
// difference has to ask exists().
std::string Read(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PowerManagerStandbyTest, SetsTheWakeAlarmThenSuspends)
{
    PowerManager::Config config;
    config.rtcShutdownDelaySeconds = 30;
    PowerRig rig(config);
    // The two clock readings bracket the switch, so the check allows for a second passing
    // meanwhile: with before = 1000 and after = 1001 the alarm may be 1030 or 1031.
    const DateTime before = SystemTime::GetRealtimeUtcClock();
    ASSERT_TRUE(rig.powerManager->SwitchToStandby());
    const DateTime after = SystemTime::GetRealtimeUtcClock();

    const std::string alarm = Read(rig.dir.Path() / "sys/class/rtc/rtc0/wakealarm");
    ASSERT_GE(alarm.size(), 2U);
    EXPECT_EQ('0', alarm.front()) << "a pending alarm is cleared first";
    // Both writes end up one behind the other in this plain file, so 01030 means a 0 and then the
    // alarm time 1030.
    const DateTime wake = std::stoll(alarm.substr(1));
    EXPECT_GE(wake, before + 30);
    EXPECT_LE(wake, after + 30);
    EXPECT_EQ("standby", Read(rig.dir.Path() / "sys/power/state"));
    EXPECT_EQ(1, rig.report->CountMessage("Instrument switched to standby"));
    // The 0 comes from entering the initial state, as the traces are not cleared here; the 2 comes
    // from the stand-by.
    EXPECT_EQ(std::vector<unsigned>({0, 2}), rig.actions);
    EXPECT_TRUE(rig.powerManager->IsStandby());
}

TEST(PowerManagerStandbyTest, WithoutDelayOnlySuspends)
{
    PowerRig rig;
    ASSERT_TRUE(rig.powerManager->SwitchToStandby());
    EXPECT_FALSE(std::filesystem::exists(rig.dir.Path() / "sys/class/rtc/rtc0/wakealarm"));
    EXPECT_EQ("standby", Read(rig.dir.Path() / "sys/power/state"));
}

TEST(PowerManagerPowerOffTest, RunsTheShutdownAsAnArgumentVector)
{
    PowerRig rig;
    ASSERT_TRUE(rig.powerManager->SwitchToPowerOff());
    ASSERT_EQ(1U, rig.runner->runs.size());
    EXPECT_EQ((std::vector<std::string>{"/usr/bin/sudo", "/usr/sbin/shutdown", "-P", "now"}), rig.runner->runs[0]);
    EXPECT_TRUE(rig.runner->shell.empty());
    EXPECT_EQ(7U, rig.stateManager->GetCurrentStateId());
    EXPECT_EQ(1U, rig.actions.back());
}

TEST(PowerManagerPowerOffTest, FailedShutdownReturnsToOn)
{
    PowerRig rig;
    rig.runner->status = 256;
    rig.ClearTraces();
    EXPECT_FALSE(rig.powerManager->SwitchToPowerOff());
    // Power-off was entered and left again within the one call: its entry goes back to state 1
    // when the command fails, and the event is then not signalled to listeners.
    EXPECT_EQ(1U, rig.stateManager->GetCurrentStateId());
    EXPECT_EQ(std::vector<unsigned>({1, 0}), rig.actions) << "off, then on again";
    ASSERT_EQ(1, rig.report->CountMessage("Instrument could not be switched off"));
    for (const auto& entry : rig.report->Entries()) {
        if (entry.message == "Instrument could not be switched off") {
            EXPECT_EQ(IReportWriter::kCategoryError, entry.category);
        }
    }
    EXPECT_TRUE(rig.listener->events.empty());
    EXPECT_TRUE(rig.powerManager->StartSampling()) << "the machine still takes events";
}

TEST(PowerManagerCalibrationTest, NeedsTheMinimumCharge)
{
    struct Case {
        float percent;
        bool accepted;
    };
    // The two charges lie on either side of the default minimum: 14 is refused and 15 is just
    // enough.
    for (const Case& c : {Case{14.0F, false}, Case{15.0F, true}}) {
        auto charger = std::make_shared<testing::ScriptedCharger>();
        // Inverts the estimator's steady voltage curve: 15 percent gives 6.7 + 0.05 / 0.9 * 1.6,
        // about 6.789 V.
        charger->adc.vbat = 6.7F + (c.percent / 100.0F - 0.1F) / 0.9F * 1.6F;
        PowerRig rig({}, false, charger);
        ASSERT_EQ(static_cast<std::uint32_t>(c.percent), rig.controller->GetStatus()->stateOfChargePercent);
        rig.ClearTraces();
        EXPECT_EQ(c.accepted, rig.powerManager->StartCalibration()) << c.percent;
        EXPECT_EQ(c.accepted, rig.powerManager->IsCalibrating());
        EXPECT_EQ(c.accepted ? 0U : 1U, rig.report->EntriesWithCode(-11245).size());
    }
}

TEST(PowerManagerAtexTest, StartsInTheAtexTwinWithChargerWritesBlocked)
{
    PowerRig rig({}, true);
    EXPECT_EQ(9U, rig.stateManager->GetCurrentStateId());
    EXPECT_FALSE(rig.charger->SetChargeCurrent(1.0F, false));
    EXPECT_FALSE(rig.charger->SetInputCurrent(1.0F));
    EXPECT_TRUE(rig.powerManager->StartSampling());
    EXPECT_TRUE(rig.powerManager->IsSampling()) << "the head controller checks this before a run";
    EXPECT_TRUE(rig.powerManager->EndSampling());
    EXPECT_EQ(9U, rig.stateManager->GetCurrentStateId());
    // The ATEX twin has no transition for calibration, so it is refused whatever the charge.
    EXPECT_FALSE(rig.powerManager->StartCalibration());
}

TEST(PowerManagerInputTest, UsbVoltageOnTheChannelAttachesThePowerSource)
{
    PowerRig rig;
    rig.dir.WriteFile("Vusb_raw", "0\n");
    VoltageMonitor::Config config;
    config.Name = "Vusb";
    config.Factor = 9.1F;
    auto monitor = std::make_shared<VoltageMonitor>(config);
    monitor->Initialize(std::make_shared<AdcIio>(rig.dir / "Vusb_raw"));
    // Replaces the supply after the manager was initialised, so the update has to look it up in
    // the shared context.
    rig.context->usbPd = std::make_shared<UsbPdFake>(IUsbPd::Config{"", "", 0.5F, 1.5F}, monitor, nullptr);
    rig.ClearTraces();

    rig.powerManager->UpdatePowerInputConfiguration();
    EXPECT_FALSE(rig.powerManager->IsPowerSourceAttached());
    // Integer arithmetic gives a count of 2275, and 2275 / 4095 * 9.1 is 5.06 V.
    rig.dir.WriteFile("Vusb_raw", std::to_string(5 * 4095 / 9) + "\n");  // about 5 V
    rig.powerManager->UpdatePowerInputConfiguration();
    rig.powerManager->UpdatePowerInputConfiguration();
    EXPECT_TRUE(rig.powerManager->IsPowerSourceAttached());
    EXPECT_EQ(1, rig.report->CountMessage("Power source attached"));
    EXPECT_FLOAT_EQ(0.5F, rig.controller->GetInputCurrentLimit());
    rig.dir.WriteFile("Vusb_raw", "0\n");
    rig.powerManager->UpdatePowerInputConfiguration();
    EXPECT_EQ(1, rig.report->CountMessage("Power source detached"));
}

TEST(PowerManagerLogTest, EachStepWritesAPowerLogLineOfNineteenColumns)
{
    PowerManager::Config config;
    config.processLogIntervalS = 0;
    PowerRig rig(config);
    rig.Advance(2);
    rig.Advance(2);
    const std::string log = Read(rig.dir.Path() / "log/korvan-power.log");
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(2U, lines.size()) << log;
    std::vector<std::string> columns;
    std::size_t start = 0;
    // Splits at the comma and space; the text after the last separator is added behind the loop,
    // so 18 separators give 19 columns.
    for (std::size_t at; (at = lines[0].find(", ", start)) != std::string::npos; start = at + 2) {
        columns.push_back(lines[0].substr(start, at - start));
    }
    columns.push_back(lines[0].substr(start));
    ASSERT_EQ(19U, columns.size()) << lines[0];
    // A value stands before its label, so the battery voltage in column 15 belongs to Vbat in
    // column 16.
    EXPECT_EQ("charge", columns[1]);
    EXPECT_EQ("otg", columns[3]);
    EXPECT_EQ("°C", columns[7]);
    EXPECT_EQ("Vbat", columns[16]);
    EXPECT_EQ("Abat", columns[18]);
    // Not charging on input power: the simulated battery holds its charge.
    EXPECT_NEAR(7.2F, std::stof(columns[15]), 1e-3);
}

TEST(PowerManagerLogTest, LogFileStaysOutOfDirectoriesAnyoneMayWriteTo)
{
    testing::TempDir dir;
    // The mode is set by chmod afterwards, because the mode used at creation is reduced by the
    // umask.
    std::filesystem::create_directories(dir.Path() / "open");
    ::chmod((dir.Path() / "open").c_str(), 0777);
    std::filesystem::create_directories(dir.Path() / "closed");
    const std::string logDir = dir / "config/log";
    EXPECT_EQ(logDir + "/korvan-power.log", PowerManager::ResolveLogFile("korvan-power.log", logDir));
    // A path in the open directory loses its own file name too: power.log becomes korvan-power.log
    // in the log directory.
    EXPECT_EQ(logDir + "/korvan-power.log", PowerManager::ResolveLogFile(dir / "open/power.log", logDir));
    EXPECT_EQ(dir / "closed/power.log", PowerManager::ResolveLogFile(dir / "closed/power.log", logDir));
}

TEST(SimulatedChargerTest, BatteryModelDischargesAndCharges)
{
    PowerRig rig;
    EXPECT_NEAR(7.2F, rig.charger->GetAdcValues(true)->vbat, 1e-4) << "half full at start";
    rig.charger->SetChargeCurrent(0.0F, false);
    rig.now += std::chrono::seconds(100);
    EXPECT_NEAR(7.2F, rig.charger->GetAdcValues(true)->vbat, 1e-4) << "input power runs the system: the battery holds";
    EXPECT_EQ(0.0F, rig.charger->GetAdcValues(true)->dischargeCurrent);
    rig.charger->SetChargeCurrent(1.0F, false);
    rig.now += std::chrono::seconds(900);
    // 900 s at 1 A is 0.25 Ah, and at 2.4 V per Ah the voltage rises by 0.6 V to 7.8 V.
    EXPECT_NEAR(7.2F + 900.0F / 3600.0F * 2.4F, rig.charger->GetAdcValues(true)->vbat, 1e-3) << "1 A charge";
    rig.now += std::chrono::seconds(3600);
    // Another hour at the same rate would add 2.4 V and reach 10.2 V, so 8.4 V shows the cap.
    EXPECT_NEAR(8.4F, rig.charger->GetAdcValues(true)->vbat, 1e-4) << "a full battery takes no more";
    rig.now += std::chrono::seconds(3600);
    EXPECT_NEAR(8.4F, rig.charger->GetAdcValues(true)->vbat, 1e-4);
    rig.charger->SetLowPowerMode(true);
    EXPECT_FALSE(rig.charger->GetStatus(true)->fastCharging);

    // Read-only affects readings as well: they come back flagged invalid, yet the device still
    // counts as available, so availability alone does not say that values can be used.
    rig.charger->SetReadOnly(true);
    EXPECT_FALSE(rig.charger->SetInputCurrent(1.0F));
    EXPECT_FALSE(rig.charger->GetAdcValues(true)->valid);
    EXPECT_FALSE(rig.charger->GetStatus(true)->valid);
    EXPECT_EQ("", rig.charger->GetDeviceInfo());
    EXPECT_TRUE(rig.charger->IsAvailable());
}

// An ADC whose count of n reads n/100 V on a monitor with factor 10.
class CentivoltAdc : public IAdc {
public:
    int GetAdcValue() override { return centivolts; }
    int GetMaxAdcValue() override { return 1000; }
    int centivolts = 0;
};

TEST(SimulatedUsbPdTest, FollowsTheSupplyLevels)
{
    VoltageMonitor::Config config;
    config.Factor = 10.0F;
    auto monitor = std::make_shared<VoltageMonitor>(config);
    auto adc = std::make_shared<CentivoltAdc>();
    monitor->Initialize(adc);
    UsbPdFake usbPd(IUsbPd::Config{"", "", 0.5F, 1.5F}, monitor, nullptr);
    struct Case {
        int centivolts;
        float level;
        float current;
        bool changed;
    };
    // The cases run in order on one fake, and changed compares with the case before, so reordering
    // them would alter the expected results. 7.00 V still counts as the 5 V level and 7.01 V as 9
    // V; 3.50 V counts as no supply.
    for (const Case& c : {Case{700, 5.0F, 0.5F, true}, Case{650, 5.0F, 0.5F, false}, Case{701, 9.0F, 3.0F, true},
                          Case{1000, 9.0F, 3.0F, false}, Case{350, 0.0F, 0.0F, true}}) {
        adc->centivolts = c.centivolts;
        EXPECT_EQ(c.changed, usbPd.Poll()) << c.centivolts;
        EXPECT_FLOAT_EQ(c.level, usbPd.GetStatus(false)->inputVoltage) << c.centivolts;
        EXPECT_FLOAT_EQ(c.current, usbPd.GetStatus(false)->maxInputCurrent) << c.centivolts;
    }
}

}  // namespace
}  // namespace kesto
