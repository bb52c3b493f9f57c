#include "korvan-logic/device/DeviceManager.h"

#include "kesto-utils/Log.h"
#include "kesto-utils/SystemTime.h"
#include "korvan-logic/local_ui/MainWindow.h"
#include "korvan-logic/settings/Settings.h"

namespace korvan {

void DisplayManager::SetNormalBacklight()
{
    if (settings_) {
        backlight_ = settings_->GetSettingsRepository()->GetSettings().GetValue<float>("DisplayBrightness");
    }
    ++normalBacklightCount_;
    LOG(TRACE) << "Display backlight: " << backlight_;
}

DeviceManager::DeviceManager(std::shared_ptr<DisplayController> displayController,
                             std::shared_ptr<report::IAudittrailWriter> writer, std::shared_ptr<Settings> settings,
                             std::shared_ptr<settings::Configurations> /*configurations*/,
                             std::shared_ptr<local_ui::MainWindow> mainWindow,
                             std::shared_ptr<kesto::IMainloop> mainloop) :
    MemoryStickConnectionChanged(mainloop),
    TypeCChanged(mainloop),
    AnemometerConnectionChanged(mainloop),
    writer_(std::move(writer)),
    displayManager_(std::make_shared<DisplayManager>(std::move(displayController), std::move(settings)))
{
    if (mainWindow) {
        mainWindow->MemoryPluggedChanged.Connect(sigc::mem_fun(*this, &DeviceManager::OnMemoryPlugged));
    }
}

DeviceManager::DeviceManager(std::shared_ptr<kesto::IMainloop> mainloop) :
    MemoryStickConnectionChanged(mainloop), TypeCChanged(mainloop), AnemometerConnectionChanged(mainloop)
{
}

bool DeviceManager::SetTimeZone(const std::string& zone)
{
    return kesto::SystemTime::SetTimeZone(zone);
}

}  // namespace korvan
