/*
 * Runs the controller against a scripted charger, together with a real estimator, health monitor
 * and JSON state file in a temporary directory. A test sets charger->status and charger->adc,
 * calls Start() to build and initialize a controller, and advances time with Steps(). Results are
 * read from the controller status, the recorded report entries, the errors passed to the slot and
 * the charger's own fields. The collaborators are fixture members, so their state carries over
 * when a test calls Start() more than once.
 */
#include "kesto-power/BatteryController.h"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>
#include <json/json.h>

#include "kesto-hal/AdcIio.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/RecordingReportWriter.h"
#include "kesto-utils/testing/TempDir.h"
#include "kesto-linux/IUsbCon.h"
#include "testing/ScriptedCharger.h"

namespace kesto {
namespace {

// Terminal voltage whose steady estimate is percent state of charge.
float VoltsForPercent(float percent)
{
    // Linear between 10 % at 6.7 V and 100 % at 8.3 V: 50 % gives 6.7 + 0.4 / 0.9 x 1.6, about
    // 7.41 V.
    return 6.7F + (percent / 100.0F - 0.1F) / 0.9F * 1.6F;
}

// Thermistor voltage at a temperature, the inverse of the controller's formula.
float ThermistorVolts(double celsius)
{
    // At 25 °C the exponent yields 10 kOhm, and the divider with 15 kOhm gives 3.3 x 10 / 25 =
    // 1.32 V.
    const double ohm = 0.099191 * std::exp(3435.0 / (celsius + 273.15));
    return static_cast<float>(3.3 * ohm / (15000.0 + ohm));
}

// Counts detection resets; leaving connected false lets the boost current through.
class UsbConStub : public IUsbCon {
public:
    void ResetDetection() override { ++resets; }
    bool IsConnected() override { return connected; }
    int resets = 0;
    bool connected = false;
};

class BatteryControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a present input ChargerAllowsCharging() refuses every start.
        charger->status.inputPresent = true;
        SetPercent(50.0F);
    }

    void SetPercent(float percent) { charger->adc.vbat = VoltsForPercent(percent); }

    std::shared_ptr<JsonFile> StateFile()
    {
        // Each call reads the same path anew, so anything an earlier controller wrote in the same
        // test is loaded again.
        auto file = std::make_shared<JsonFile>(nullptr);
        file->TryInitializationWith(dir / "instrument-battery-state.json", false);
        file->SetWritableFile(dir / "instrument-battery-state.json");
        return file;
    }

    // Parses the file directly, so it shows what was really written and not what JsonFile holds in
    // memory. A missing file gives null, from which a cycle count reads as 0.
    Json::Value OnDisk() const
    {
        Json::Value root;
        std::ifstream in(dir / "instrument-battery-state.json");
        if (in) {
            in >> root;
        }
        return root;
    }

    // A thermistor channel on a temporary IIO raw-value file, 3.3 V full scale.
    void UseThermistorFile()
    {
        VoltageMonitor::Config config;
        config.Name = "VThermistor";
        config.Factor = 3.3F;
        // Has to exist before Start(), which passes the channel to Initialize(). Tests that skip
        // this helper get their temperature from the charger's cmpin value.
        thermistor = std::make_shared<VoltageMonitor>(config);
        thermistor->Initialize(std::make_shared<AdcIio>(dir / "in_voltage_raw"));
        SetThermistorVolts(ThermistorVolts(25.0));
    }

    void SetThermistorVolts(float volts) const
    {
        // Converts to a raw count at 4095 full scale: 1.32 V becomes 1638.
        dir.WriteFile("in_voltage_raw", std::to_string(std::lround(volts / 3.3F * 4095.0F)) + "\n");
    }

    void Start(BatteryController::Config config = {})
    {
        controller = std::make_shared<BatteryController>(estimator, monitor);
        stateFile = StateFile();
        controller->Initialize([this](ErrorCode code) { errors.push_back(code); }, charger, config, stateFile,
                               usbCon, report, thermistor);
        // Follows Initialize(), whose closing Process() call thus runs before charging is enabled
        // here.
        controller->EnableCharging();
    }

    void Steps(int count)
    {
        for (int i = 0; i < count; ++i) {
            // The charger moves first, so the controller sees this step's charger state; a command
            // it gives takes part in the next step.
            charger->Step();
            controller->Process();
        }
    }

    // Starts at 60 % and steps until the status shows charging: it shows the
    // charger's state of the step before.
    void StartCharging()
    {
        SetPercent(60.0F);
        Start();
        Steps(2);
        // A failed ASSERT leaves only this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(controller->GetStatus()->charging);
    }

    // Declared first and so destroyed last, after the state file and controller that use paths in
    // it.
    testing::TempDir dir;
    std::shared_ptr<testing::ScriptedCharger> charger = std::make_shared<testing::ScriptedCharger>();
    std::shared_ptr<ChargeEstimator> estimator = std::make_shared<ChargeEstimator>();
    // Needs estimator declared above it, as members are initialised in order of declaration.
    std::shared_ptr<BatteryHealthMonitor> monitor = std::make_shared<BatteryHealthMonitor>(estimator, nullptr);
    std::shared_ptr<UsbConStub> usbCon = std::make_shared<UsbConStub>();
    std::shared_ptr<testing::RecordingReportWriter> report = std::make_shared<testing::RecordingReportWriter>();
    std::shared_ptr<VoltageMonitor> thermistor;
    std::shared_ptr<BatteryController> controller;
    std::shared_ptr<JsonFile> stateFile;
    std::vector<ErrorCode> errors;
};

TEST_F(BatteryControllerTest, StartsChargingByThresholdAndCountsTheCycleOnDisk)
{
    struct Case {
        float percent;
        bool attached;
        bool starts;
    };
    // 90 % lies between the recharge and plug-in thresholds, so only the plug-in decides; 84 % is
    // below the recharge threshold and starts by itself.
    for (const Case& c : {Case{90, true, true}, Case{90, false, false}, Case{84, false, true}}) {
        SCOPED_TRACE(::testing::Message() << c.percent << "% attached " << c.attached);
        // A fresh instrument: neither the file nor its backup of the last save.
        std::filesystem::remove(dir / "instrument-battery-state.json");
        std::filesystem::remove(dir / "instrument-battery-state.json.-1");
        report->Clear();
        SetPercent(c.percent);
        // The charger is shared by the cases and may still be charging from the previous one.
        charger->status.fastCharging = false;
        Start();
        // Set after Start(), because a completed Process() inside Initialize() clears the flag.
        // For the same reason only the first of the three steps sees it.
        controller->SetPowerInputChanged(c.attached);
        Steps(3);
        EXPECT_EQ(c.starts ? 1 : 0, report->CountMessage("Started charging"));
        EXPECT_EQ(c.starts, controller->GetStatus()->charging);
        EXPECT_EQ(c.starts ? 1U : 0U, OnDisk()["BatteryState"]["ChargeCycles"].asUInt());
        // Compared as yes or no, since the number of resets depends on how many start attempts
        // were made.
        EXPECT_EQ(c.starts ? 1 : 0, usbCon->resets > 0 ? 1 : 0);
        usbCon->resets = 0;
    }
}

TEST_F(BatteryControllerTest, FullBatteryStopsOnlyBelowATenthOfAnAmpere)
{
    SetPercent(100.0F);
    Start();
    // Set by hand: at 100 % the controller would not start charging itself.
    charger->status.fastCharging = true;
    charger->adc.chargeCurrent = 0.1F;
    Steps(2);
    EXPECT_TRUE(charger->status.fastCharging) << "0.1 A keeps charging";
    // At 8.3 V this is about 0.75 W, so chargingWithPower is withdrawn and the stop leaves no
    // "Stopped" entry.
    charger->adc.chargeCurrent = 0.09F;
    Steps(1);
    EXPECT_EQ(1, report->CountMessage("Battery fully charged"));
    EXPECT_FALSE(charger->status.fastCharging);
    EXPECT_EQ(0, report->CountMessage("Stopped battery charging")) << "far below the minimal charge power";
}

TEST_F(BatteryControllerTest, DisabledChargingIsInterrupted)
{
    ASSERT_NO_FATAL_FAILURE(StartCharging());
    charger->adc.chargeCurrent = 1.0F;  // 8 W: charging with power
    // Brings the 1 A into the status; EnterLowPowerMode() decides about the "Stopped" entry from
    // there, without a new reading.
    Steps(1);
    controller->EnterLowPowerMode();  // also disables charging
    EXPECT_TRUE(controller->GetStatus()->lowPowerMode);
    EXPECT_EQ(1, report->CountMessage("Stopped battery charging"));
    Steps(1);
    EXPECT_FALSE(controller->GetStatus()->charging);
    EXPECT_FALSE(controller->DisableCharging()) << "not charging: nothing to stop";
}

TEST_F(BatteryControllerTest, HotBatteryReportsOnceAndStopsCharging)
{
    UseThermistorFile();
    ASSERT_NO_FATAL_FAILURE(StartCharging());

    SetThermistorVolts(ThermistorVolts(51.0));
    // Ten steps out of range must still give a single report, through both the writer and the
    // error slot.
    Steps(10);
    EXPECT_NEAR(51.0F, controller->GetStatus()->temperature, 0.2F);
    EXPECT_FALSE(controller->GetStatus()->charging);
    EXPECT_EQ(1U, report->EntriesWithCode(-11385).size());
    EXPECT_EQ(std::vector<ErrorCode>{BatteryController::kErrorTemperatureOutOfBounds}, errors);

    // Back in range and out again is a new excursion.
    SetThermistorVolts(ThermistorVolts(30.0));
    // One step in range is enough to arm the report again.
    Steps(1);
    SetThermistorVolts(ThermistorVolts(51.0));
    Steps(3);
    EXPECT_EQ(2U, report->EntriesWithCode(-11385).size());
}

TEST_F(BatteryControllerTest, MissingThermistorReportsBatteryNotConnected)
{
    UseThermistorFile();
    Start();
    // Rounds up to count 3847, which reads back as slightly more than 3.1 V and so reaches the
    // cutoff for a missing thermistor.
    SetThermistorVolts(3.1F);
    Steps(3);
    EXPECT_FLOAT_EQ(BatteryController::kMissingTemperature, controller->GetStatus()->temperature);
    EXPECT_FALSE(controller->GetStatus()->temperatureValid);
    EXPECT_EQ(1U, report->EntriesWithCode(-11471).size());
    EXPECT_EQ(0U, report->EntriesWithCode(-11385).size());
    EXPECT_EQ(std::vector<ErrorCode>{BatteryController::kErrorBatteryNotConnected}, errors);
}

TEST_F(BatteryControllerTest, WarmBatteryIsNotChargedUntilItHasCooledBelowTheChargingLimit)
{
    UseThermistorFile();
    ASSERT_NO_FATAL_FAILURE(StartCharging());

    SetThermistorVolts(ThermistorVolts(46.0));
    // 46 °C is above the charging limit but within the battery's allowed range: charging stops,
    // yet no error is reported.
    Steps(1);
    EXPECT_FALSE(charger->status.fastCharging);
    EXPECT_EQ(1, report->CountMessage("Battery charging interrupted"));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(report->EntriesWithCode(-11385).empty());

    SetThermistorVolts(ThermistorVolts(44.0));  // below the limit, within the hysteresis
    Steps(3);
    EXPECT_FALSE(charger->status.fastCharging);
    SetThermistorVolts(ThermistorVolts(42.5));
    Steps(1);
    EXPECT_TRUE(charger->status.fastCharging);
    EXPECT_EQ(2, report->CountMessage("Started charging"));
}

TEST_F(BatteryControllerTest, BoostCurrentAfterTheConfiguredStepsWithoutUsbHost)
{
    Start();
    // The limit is raised to its minimum while the boost stays lower, so the countdown keeps its
    // idle value of -1.
    controller->SetMaxInputCurrent(0.01F, 0.01F);
    EXPECT_FLOAT_EQ(0.05F, controller->GetInputCurrentLimit());
    EXPECT_FLOAT_EQ(0.01F, controller->GetBoostInputCurrent());
    EXPECT_EQ(-1, controller->GetBoostCountdown());

    controller->SetMaxInputCurrent(1.0F, 3.0F);
    EXPECT_EQ(5, controller->GetBoostCountdown());
    // One step short of the five. StartCharging() also calls SetMaxInputCurrent() and restarts the
    // countdown, so a start in the steps before would delay the boost; the three steps that follow
    // leave room for this.
    Steps(4);
    EXPECT_FLOAT_EQ(1.0F, charger->inputCurrent);
    Steps(3);
    EXPECT_FLOAT_EQ(3.0F, charger->inputCurrent);
    EXPECT_EQ(1, report->CountMessage("Started fast charging"));
}

TEST_F(BatteryControllerTest, MissingBatteryStateGetsItsDefaults)
{
    // No steps are run, because the first charging start would write the file and raise the count.
    Start();
    const Json::Value& state = stateFile->GetJson()["BatteryState"];
    EXPECT_EQ(0U, state["ChargeCycles"].asUInt());
    EXPECT_DOUBLE_EQ(0.12, state["InternalResistanceOhm"].asDouble());
    EXPECT_DOUBLE_EQ(70.0, state["maxChargeWh"].asDouble());
    EXPECT_DOUBLE_EQ(70.0, state["currChargeWh"].asDouble());
    EXPECT_FALSE(std::filesystem::exists(dir / "instrument-battery-state.json")) << "written only by a writer";
    EXPECT_EQ(0U, controller->GetStatus()->chargeCycles);
    EXPECT_FLOAT_EQ(0.12F, controller->GetStatus()->internalResistance);
    EXPECT_EQ(100U, controller->GetStatus()->batteryHealthPercent);
}

TEST_F(BatteryControllerTest, InvalidMeasurementKeepsTheStatusAndGivesNoVoltage)
{
    Start();
    // A valid step first, so that the status holds an estimate to be kept.
    Steps(1);
    const auto before = controller->GetStatus()->stateOfChargePercent;
    charger->adc.valid = false;
    Steps(2);
    EXPECT_EQ(before, controller->GetStatus()->stateOfChargePercent);
    EXPECT_FLOAT_EQ(-1.0F, controller->GetBatteryVoltage(true));
}

TEST_F(BatteryControllerTest, SelfTestGivesItsThreeResults)
{
    struct Case {
        float volts;
        bool valid;
        std::string deviceInfo;
        std::vector<SelfTestResult> expected;
    };
    const std::string ok = "Communication with battery charger chip works";
    const std::string temperature = "Battery temperature: 25.0 \u00BAC";
    // The upper voltage limit is exclusive, so 8.30 V fails. In the last row an invalid
    // measurement spoils voltage and temperature at once, and the empty device info fails the
    // communication check.
    for (const Case& c : std::vector<Case>{
             {8.3F, true, "chip", {{false, "Battery voltage: 8.30 V"}, {true, temperature}, {true, ok}}},
             {6.0F, true, "chip", {{true, "Battery voltage: 6.00 V"}, {true, temperature}, {true, ok}}},
             {7.0F,
              false,
              "",
              {{false, "Battery voltage: -1.00 V"},
               {false, "Battery temperature: -273.1 \u00BAC"},
               {false, "No communication with battery charger chip"}}},
         }) {
        // Starts before the row's values are set; the self-test then reads them straight from the
        // charger, without a step between.
        Start();
        charger->adc.vbat = c.volts;
        charger->adc.valid = c.valid;
        charger->adc.cmpin = ThermistorVolts(25.0);
        charger->deviceInfo = c.deviceInfo;
        auto results = std::make_shared<std::vector<SelfTestResult>>();
        controller->RunSelfTest(results);
        ASSERT_EQ(c.expected.size(), results->size());
        for (std::size_t i = 0; i < results->size(); ++i) {
            EXPECT_EQ(c.expected[i].text, (*results)[i].text);
            EXPECT_EQ(c.expected[i].passed, (*results)[i].passed) << (*results)[i].text;
        }
        // Restores the shared charger, so that a row added after an invalid one would start from a
        // valid measurement.
        charger->adc.valid = true;
    }
}

}  // namespace
}  // namespace kesto
