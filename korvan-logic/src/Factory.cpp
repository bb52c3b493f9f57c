#include "korvan-logic/Factory.h"

#include "kesto-utils/JsonFile.h"
#include "korvan-logic/IFileLocator.h"
#include "korvan-logic/local_ui/MainWindow.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/util/InactivityTimer.h"

namespace korvan {
namespace {

// Until the report store exists, settings changes are audited nowhere.
class NoAudittrail : public report::IAudittrailWriter {
public:
    void Write(int, const std::string&) override {}
};

}  // namespace

Factory::Factory(std::shared_ptr<kesto::glib::Mainloop> mainloop, std::shared_ptr<local_ui::MainWindow> window,
                 std::shared_ptr<IFileLocator> locator) :
    mainloop_(std::move(mainloop)),
    window_(window),
    locator_(std::move(locator)),
    inactivityTimer_(std::make_shared<kesto::InactivityTimer>())
{
    // In-memory settings: nothing is written until the file repository is wired.
    auto file = [] { return std::make_shared<kesto::JsonFile>(nullptr); };
    settings_ = std::make_shared<Settings>(mainloop_, file(), file(), file(), file(), std::make_shared<NoAudittrail>(),
                                           inactivityTimer_);
    userManager_ = std::make_shared<user::UserManager>(mainloop_);
    screen_ = std::make_shared<local_ui::Screen>(settings_, nullptr, locator_, userManager_, inactivityTimer_);
    repository_ =
        std::make_shared<local_ui::SvgScreenRepository>(locator_, screen_, settings_->GetSettingsRepository());
}

Factory::~Factory() = default;

void Factory::Init()
{
    screen_->SetSvgScreenRepository(repository_);
    settings_->ApplySystemLanguage();
}

}  // namespace korvan
