/*
 * Builds the power side of the instrument from its configuration, with either real hardware or
 * fakes behind the same interfaces. SetupVoltageMonitors comes first, because the charger, the USB
 * part and the battery controller look up their channels by name. SetupPowerHardware then fills
 * the members for the lines, charger, USB, LED and processor power, and SetupPowerEnableLine takes
 * its line from the GPIO controller chosen there. StartPowerManagement finally ties these members
 * into the power context, starts the state machine on it and registers self-tests. The steps share
 * their results through the factory's members, so calling them out of order meets empty pointers.
 */
#include "korvan-logic/Factory.h"

#include "kesto-hal/AdcFake.h"
#include "kesto-hal/AdcIio.h"
#include "kesto-hal/GpioFake.h"
#include "kesto-hal/GpioHw.h"
#include "kesto-hal/I2C.h"
#include "kesto-hal/LedHw.h"
#include "kesto-linux/CpuPowerManagerHw.h"
#include "kesto-linux/UsbCon.h"
#include "kesto-linux/UsbPdHw.h"
#include "kesto-power/AtexGPIOController.h"
#include "kesto-power/BatteryController.h"
#include "kesto-power/CachedLed.h"
#include "kesto-power/PowerContext.h"
#include "kesto-power/PowerFakes.h"
#include "kesto-power/PowerManager.h"
#include "kesto-power/PowerOnOff.h"
#include "kesto-power/PowerStateManager.h"
#include "kesto-power/StatusLedController.h"
#include "kesto-power/UsbPdFake.h"
#include "kesto-power/VoltageMonitor.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/SelfTest.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/device/BatteryChargerBq25713VoltageMonitor.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/settings/ComponentRecords.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/util/PowerManagerGlue.h"
#include "korvan-logic/util/ReportWriterToKestoPowerAdapter.h"

namespace korvan {

// The battery, the power context over the hardware chosen before, the power
// states and the self-tests of the power side.
void Factory::StartPowerManagement()
{
    const sigc::slot<void(kesto::ErrorCode)> errorSlot = sigc::mem_fun(*this, &Factory::OnErrorCallback);
    const auto adapter = std::make_shared<ReportWriterToKestoPowerAdapter>(reportStore_);
    // The thermistor channel is looked up by name and is null when the configuration has no
    // "VThermistor"; that null is handed on without a log line, unlike the "5V" case below.
    batteryController_->Initialize(
        errorSlot, batteryCharger_, configurations_->GetPowerManager().GetBatteryController().GetConfig(),
        fileRepository_->GetJsonFile("instrument-battery-state.json", false), usbCon_, adapter,
        GetVoltageMonitor("VThermistor"));
    powerOnOff_->SetPowerEnableGpio(powerEnable_);

    // Ownership of the explosion-protection controller passes to the context here, so
    // atexController_ must be taken as empty from now on. A second run of this method would hand
    // over nothing.
    powerContext_ = std::make_shared<kesto::PowerContext>(batteryController_, usbPd_, powerOnOff_,
                                                          std::move(atexController_), voltageMonitors_,
                                                          cpuPowerManager_, adapter);
    statusLedController_->UpdateLed();
    // Needs powerContext_ from just above, which both the glue and the state manager receive.
    SetupPowerStateMachine();

    selfTest_->Initialize(reportStore_, reportStore_);
    if (const auto fiveVolts = GetVoltageMonitor("5V")) {
        selfTest_->RegisterSelfTest(fiveVolts);
    } else {
        LOG(ERROR) << "No voltage channel \"5V\" configured: its self-test is left out";
    }
    selfTest_->RegisterSelfTest(batteryController_);
}

// A controller placed in hardware_ wins over the real one, which lets a caller take the hardware
// path of SetupPowerHardware without touching real GPIO lines.
std::shared_ptr<kesto::IGpioController> Factory::RealGpioController()
{
    if (hardware_.gpioController) {
        return hardware_.gpioController;
    }
    return kesto::GpioControllerHwMaker::GetInstance();
}

// Gives the raw ADC reading for a simulated channel that has no value of its own. "Vbat" gives
// 1655, while a name missing from the table, such as "Vaux", gives 0.
int Factory::GetDefaultSimulatedAdcValue(const std::string& name)
{
    static const std::map<std::string, int> values = {
        {"5V", 3103}, {"Vbat", 1655}, {"Vusb", 2257}, {"Vversion", 60}, {"VThermistor", 1496}};
    const auto found = values.find(name);
    return found == values.end() ? 0 : found->second;
}

// Returns null for a name that was not configured, so callers must check or pass on the null.
// Before SetupVoltageMonitors has run, every name gives null.
std::shared_ptr<kesto::VoltageMonitor> Factory::GetVoltageMonitor(const std::string& name) const
{
    const auto found = voltageMonitors_.find(name);
    return found == voltageMonitors_.end() ? nullptr : found->second;
}

// Works in two passes: the first collects the channels by name, the second gives each remaining
// monitor its ADC. A channel replaced by a later one of the same name therefore never gets an ADC
// for its device path.
void Factory::SetupVoltageMonitors(bool simulate)
{
    for (const auto& channel : configurations_->GetPowerManager().GetVoltageMonitorList().GetMonitors()) {
        kesto::VoltageMonitor::Config config;
        config.Name = channel.name;
        config.Range = channel.range;
        config.AdcIioPath = channel.adcIioPath;
        config.Factor = channel.factor;
        // The simulated value counts only together with the channel's simulate flag. A value
        // without the flag is ignored, and the flag without a value leaves the choice to the
        // `simulate` argument below.
        if (channel.simulate.value_or(false) && channel.simulatedAdcValue) {
            config.SimulatedAdcValue = channel.simulatedAdcValue;
        }
        // A later channel of the same name replaces the earlier one.
        voltageMonitors_[config.Name] = std::make_shared<kesto::VoltageMonitor>(config);
    }
    for (const auto& [name, monitor] : voltageMonitors_) {
        const auto& config = monitor->GetConfig();
        std::shared_ptr<kesto::IAdc> adc;
        // One channel can be simulated while the others read real hardware. With `simulate` set,
        // even channels without a value get a fake: "Vbat" with 2000 configured and flagged reads
        // 2000, without it 1655.
        if (!config.SimulatedAdcValue && !simulate) {
            adc = std::make_shared<kesto::AdcIio>(config.AdcIioPath);
        } else {
            adc = std::make_shared<kesto::AdcFake>(config.SimulatedAdcValue.value_or(GetDefaultSimulatedAdcValue(name)));
        }
        monitor->Initialize(adc);
    }
}

// Returns false only when no battery charger answers on real hardware. The USB parts, the LED and
// the processor power manager are then not set up yet, so the caller must not go on to
// StartPowerManagement.
bool Factory::SetupPowerHardware(bool simulate)
{
    const auto& power = configurations_->GetPowerManager();
    const std::shared_ptr<kesto::IReportWriter> reportWriter = reportStore_;
    const auto usbPdConfig = power.GetUsbPd().GetConfig();
    if (!simulate) {
        gpioController_ = RealGpioController();
        atexController_ = std::make_shared<kesto::AtexGPIOController>(
            power.GetAtexModeAsDefault(),
            gpioController_->GenerateGpio(power.GetAtexGpio().GetChip(), power.GetAtexGpio().GetLine()));

        const std::string device = power.GetBatteryChargerI2c();
        // Builds a new link and charger for each address, since a link is bound to its address.
        // The lambda captures locals by reference and must not leave this method.
        auto makeCharger = [&](std::uint8_t address) {
            std::unique_ptr<kesto::II2C> link = hardware_.makeI2c ? hardware_.makeI2c(device, address)
                                                                  : std::make_unique<kesto::I2C>(device, address);
            auto vbat = GetVoltageMonitor("Vbat");
            if (!vbat) {
                LOG(ERROR) << "No voltage channel \"Vbat\" configured: the charger works without it";
            }
            return std::make_shared<BatteryChargerBq25713VoltageMonitor>(std::move(link), vbat);
        };
        batteryCharger_ = makeCharger(power.GetBatteryChargerI2cAddress());
        // The configured address is tried first and the alternative only when it stays silent. The
        // second check below covers both attempts, so the error is raised once, after both have
        // failed.
        if (!batteryCharger_->IsAvailable()) {
            LOG(INFO) << "Try to connect with alternative battery charger.";
            batteryCharger_ = makeCharger(power.GetBatteryChargerI2cAddressAlternative());
        }
        if (!batteryCharger_->IsAvailable()) {
            LOG(ERROR) << "Unable to connect with battery charger.";
            OnErrorCallback(kErrorBatteryCharger);
            return false;
        }

        std::shared_ptr<kesto::ISelfTestable> usbPdTest;
        // USB power delivery can be simulated alone on otherwise real hardware. The fake then
        // follows the "Vusb" channel and reports its type-C events to the app controller. Each
        // branch takes the self-test pointer while the concrete type is known; it shares the
        // object with usbPd_.
        if (!power.GetUsbPd().GetSimulate()) {
            auto usbPd = std::make_shared<kesto::UsbPdHw>(usbPdConfig, reportWriter);
            usbPdTest = usbPd;
            usbPd_ = usbPd;
        } else {
            auto usbPd = std::make_shared<kesto::UsbPdFake>(usbPdConfig, GetVoltageMonitor("Vusb"), mainloop_);
            usbPd->TypeCChanged.Connect(sigc::mem_fun(*appController_, &core::AppController::OnUsbTypeCEvent));
            usbPdTest = usbPd;
            usbPd_ = usbPd;
        }
        selfTest_->RegisterSelfTest(usbPdTest);

        kesto::UsbCon::Config usbConConfig;
        usbConConfig.detectionCounter0 = power.GetUsbConnection().GetDetectionCounter0();
        usbConConfig.detectionCounter1 = power.GetUsbConnection().GetDetectionCounter1();
        usbCon_ = std::make_shared<kesto::UsbCon>(usbConConfig);

        ledEnable_ = gpioController_->GenerateGpio(power.GetGpioLedEnable().GetChip(), power.GetGpioLedEnable().GetLine());
        auto ledBlinking =
            gpioController_->GenerateGpio(power.GetLedBlinkingGpio().GetChip(), power.GetLedBlinkingGpio().GetLine());
        // The enable line switches the LED (and blinks it), the blinking line gates it.
        cachedLed_->SetLed(std::make_unique<kesto::LedHw>(mainloop_, power.GetLedPath(), ledEnable_, ledBlinking));
        // An empty path selects the default governor file; a filled one redirects the writes
        // elsewhere.
        cpuPowerManager_ = std::make_shared<kesto::CpuPowerManagerHw>(
            hardware_.cpuGovernorPath.empty() ? kesto::CpuPowerManagerHw::kDefaultGovernorPath
                                              : hardware_.cpuGovernorPath);
        return true;
    }

    // Full simulation fills the same members as the hardware path, except ledEnable_, which stays
    // unset. The fake USB part gets no voltage channel, and its type-C signal is not connected to
    // the app controller.
    gpioController_ = kesto::GpioControllerFakeMaker::GetInstance();
    batteryCharger_ = std::make_shared<kesto::BatteryChargerFake>();
    auto usbPd = std::make_shared<kesto::UsbPdFake>(usbPdConfig, nullptr, mainloop_);
    selfTest_->RegisterSelfTest(usbPd);
    usbPd_ = usbPd;
    usbCon_ = std::make_shared<kesto::UsbConFake>();
    cachedLed_->SetLed(std::make_unique<kesto::LedFake>());
    cpuPowerManager_ = std::make_shared<kesto::CpuPowerManagerFake>();
    atexController_ = std::make_shared<kesto::AtexGPIOController>(
        power.GetAtexModeAsDefault(),
        gpioController_->GenerateGpio(power.GetAtexGpio().GetChip(), power.GetAtexGpio().GetLine()));
    return true;
}

// Two independent switches act here: the configuration decides which line is used, and either
// switch sets it high. With a simulated line on real hardware the fake is high; with neither
// switch the real line is obtained but not driven here.
void Factory::SetupPowerEnableLine(bool simulate)
{
    const auto& power = configurations_->GetPowerManager();
    const auto& line = power.GetGpioPowerEnable();
    if (!power.GetSimulateGpioPowerEnable()) {
        powerEnable_ = gpioController_->GenerateGpio(line.GetChip(), line.GetLine());
    } else {
        powerEnable_ = kesto::GpioControllerFakeMaker::GetInstance()->GenerateGpio(line.GetChip(), line.GetLine());
        powerEnable_->SetGpio(true);
    }
    if (simulate) {
        powerEnable_->SetGpio(true);
    }
}

// The observer is added before the machine is initialised, so a state reported during
// initialisation can reach it. The glue must come before the state machine, which takes the glue's
// power manager. stateManager is a local pointer and lives on only through those it is handed to.
void Factory::SetupPowerStateMachine()
{
    auto stateManager = std::make_shared<kesto::PowerStateManager>();
    stateManager->AddObserver(componentsInfo_);
    powerManagerGlue_->Initialize(powerContext_, stateManager);
    stateManager->InitializeStateMachine(powerContext_, powerManagerGlue_->GetPowerManager(),
                                         configurations_->GetPowerManager().GetMinBatChargeCalibPercent(),
                                         kesto::PowerStateManager::EquipmentSlot(),
                                         kesto::PowerStateManager::EquipmentSlot());
    // Comes last because it works through the glue, which has its context and a ready state
    // machine only now.
    powerManagerGlue_->UpdatePowerInputConfiguration();
}

}  // namespace korvan
