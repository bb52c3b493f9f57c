/*
 * Connects the head controller to a gas head, either a real one reached through a gateway or a
 * serial line, or a simulated one. InitSteps calls it once the power hardware is set up and before
 * the application controller starts. Both paths build three GPIO lines, put one SimpleHeadPower on
 * them and create a commands object that uses it. That same commands object then goes to the head
 * controller, the application controller and the component registry, from which the destructor
 * removes it again.
 */
#include "korvan-logic/Factory.h"

#include "kesto-hal/GpioFake.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/SelfTest.h"
#include "korvan-logic/Startup.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/device/SimulatorManager.h"
#include "korvan-logic/gas/RawDataTransceivers.h"
#include "korvan-logic/gas/SimpleHeadCommands.h"
#include "korvan-logic/gas/SimpleHeadController.h"
#include "korvan-logic/gas/simulator/SimpleHeadCommandsSim.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/simple-head-power/SimpleHeadPower.h"

namespace korvan {
namespace {

constexpr float kSimulatedHeadTickPeriod = 0.1F;  // s
// Ten tick periods: 1.0 s / 0.1 s. Both constants are floats passed side by side, so swapping them
// would still compile.
constexpr float kSimulatedHeadRampTime = 1.0F;    // s

}  // namespace

void Factory::SetupSimpleHead()
{
    const auto& headSection = configurations_->GetSimpleHeadController();
    // Only the instrument hardware has a head on its serial line by default; any
    // other machine simulates it unless the configuration asks for the real one.
    const bool onHardware =
        machineTypeDetector_.GetMachineType() == MachineTypeDetector::kKorvanHardware && !IsDesktopRun();
    // The default follows the machine: Korvan hardware gives false, but the same hardware declared
    // a desktop on the command line gives true. This setting is separate from the power manager's
    // own simulate setting read in InitSteps, so one can be simulated without the other.
    const bool simulateHead = headSection.GetBool("Simulate", onHardware ? false : true);
    const kesto::Duration powerOffDelay = headSection.GetHeadPowerOffDelayMilliseconds();

    if (!simulateHead) {
        const auto head = headSection.GetHeadCommunication();
        std::shared_ptr<kesto::IRawDataTransceiver> transceiver;
        std::shared_ptr<kesto::IGpio> powerEnable;
        std::shared_ptr<kesto::IGpio> bootloader;
        std::shared_ptr<kesto::IGpio> ready;
        // Fills the three handles above by reference, because the two transceiver types get their
        // lines from different controllers. It has to run in each branch before SimpleHeadPower is
        // built, which would otherwise receive null pointers.
        auto lines = [&](kesto::IGpioController& controller) {
            powerEnable = controller.GenerateGpio(head.GetGpioPowerEnable().GetChip(), head.GetGpioPowerEnable().GetLine());
            bootloader = controller.GenerateGpio(head.GetGpioBootloaderEnable().GetChip(),
                                                 head.GetGpioBootloaderEnable().GetLine());
            ready = controller.GenerateGpio(head.GetGpioMcuReady().GetChip(), head.GetGpioMcuReady().GetLine());
        };
        // Only the exact text "Gateway" selects this branch; any other value, a misspelt one
        // included, ends up on the UART.
        if (head.GetTransceiverType() == "Gateway") {
            LOG(INFO) << "Initializing Simple Head Gatway transceiver";
            // The gateway object is data transceiver and GPIO controller in one, so its concrete
            // type is kept until the lines have been taken from it.
            auto gateway = std::make_shared<gas::RawGatewayDataTransceiver>(head.GetGatewayIP(), head.GetGatewayPort());
            lines(*gateway);
            transceiver = gateway;
        } else {
            LOG(INFO) << "Initializing Simple Head UART transceiver";
            const auto controller = RealGpioController();
            transceiver = std::make_shared<gas::RawUARTDataTransceiver>(head.GetHeadDevicePath(),
                                                                        static_cast<kesto::UartBaudrate>(head.GetBaudRate()),
                                                                        head.GetMaxReadAttempts(), std::nullopt);
            lines(*controller);
        }
        transceiver->SetTimeout(head.GetReadTimeoutInMilliseconds());
        // The three lines share one pointer type, so the compiler does not notice a wrong order:
        // power enable, bootloader, ready.
        auto headPower = std::make_shared<SimpleHeadPower>(mainloop_, appController_, powerEnable, bootloader, ready,
                                                           powerOffDelay);
        auto commands = std::make_shared<gas::SimpleHeadCommands>(head, mainloop_, headPower, transceiver,
                                                                  appComponents_->GetAudittrailWriter());
        headController_->Initialize(commands, deviceKeys_, headPower);
        // Head errors go straight to the application controller, not through OnErrorCallback,
        // which holds one pending error and ignores further ones until it is delivered.
        headController_->SetErrorCallback(sigc::mem_fun(*appController_, &core::AppController::OnError));
        appController_->ConnectSimpleHeadCommands(*commands);
        appComponents_->SetSimpleHeadCommands(commands);
        selfTest_->RegisterSelfTest(headController_);
        return;
    }

    const auto& head = headSection.GetHeadCommunication();
    // The fake lines use the chip and line numbers configured for the real head, and come from a
    // static function, so no controller object is needed.
    const auto ready =
        kesto::GpioControllerFake::CreateGpio(head.GetGpioMcuReady().GetChip(), head.GetGpioMcuReady().GetLine());
    const auto powerEnable =
        kesto::GpioControllerFake::CreateGpio(head.GetGpioPowerEnable().GetChip(), head.GetGpioPowerEnable().GetLine());
    const auto bootloader = kesto::GpioControllerFake::CreateGpio(head.GetGpioBootloaderEnable().GetChip(),
                                                                  head.GetGpioBootloaderEnable().GetLine());
    // The Simulated tag picks the constructor for a head without hardware; the remaining arguments
    // match the real path.
    auto headPower = std::make_shared<SimpleHeadPower>(SimpleHeadPower::Simulated{}, mainloop_, appController_,
                                                       powerEnable, bootloader, ready, powerOffDelay);
    auto simulatedHead = std::make_shared<gas::SimpleHeadCommandsSim>(
        appComponents_->GetMainloop(), headPower, appComponents_->GetFileRepository(),
        appComponents_->GetAudittrailWriter(), kSimulatedHeadTickPeriod, kSimulatedHeadRampTime);
    // Only this path hands the simulator manager a head; the destructor clears it with null
    // arguments.
    simulatorManager_->Initialize(mainloop_, anemometerController_, simulatedHead);
    simulatorManager_->SetInstrumentsAgree(headSection.GetBool("SimulatedInstrumentsAgree", false));
    appController_->ConnectSimpleHeadCommands(*simulatedHead);
    headController_->Initialize(simulatedHead, deviceKeys_, headPower);
    headController_->SetErrorCallback(sigc::mem_fun(*appController_, &core::AppController::OnError));
    appComponents_->SetSimpleHeadCommands(simulatedHead);
    selfTest_->RegisterSelfTest(headController_);
}

}  // namespace korvan
