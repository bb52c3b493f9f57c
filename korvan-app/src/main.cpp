#include <csignal>
#include <exception>
#include <iostream>
#include <memory>

#include <gtk/gtk.h>
#include <gtkmm/application.h>

#include "kesto-utils/Allocator.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/Factory.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/Startup.h"
#include "korvan-logic/TerminationSignals.h"
#include "korvan-logic/local_ui/MainWindow.h"
#include "korvan-logic/mesh-lib/MeshService.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/user/UserManager.h"

namespace {

// The one application object, used by the signal watch.
Glib::RefPtr<Gtk::Application> gApplication;

// Runs on the main loop, once. Dropping the window's hold lets run return.
void OnTerminationSignal()
{
    if (gApplication) {
        gApplication->release();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Answered before anything else starts: no display, no log, no file touched.
    const auto requested = korvan::ScanProgramOptions(argc, argv);
    if (requested.help) {
        std::cout << korvan::UsageText(argc > 0 && argv[0] != nullptr ? argv[0] : "korvan-app");
        return 0;
    }
    if (requested.version) {
        std::cout << "korvan-app " << KORVAN_VERSION << "\n";
        return 0;
    }
    if (!requested.unknown.empty()) {
        std::cerr << "korvan-app: unknown option or missing value: " << requested.unknown.front() << "\n\n"
                  << korvan::UsageText(argc > 0 && argv[0] != nullptr ? argv[0] : "korvan-app");
        return 2;
    }
    // One application per configuration directory, settled before anything
    // is opened: a second one would write the same settings, trail and users.
    if (const auto refusal =
            korvan::LockConfigurationDirectory(korvan::FindConfigurationDirectory(requested, {}))) {
        std::cerr << *refusal << "\n";
        return 1;
    }
    korvan::ApplyProcessSettings();
    korvan::InstallLogRollOver();
    bool restart = false;
    int status = 0;
    try {
        kesto::ConfigureDefaultLogger();
        LOG(INFO) << "Memory allocator: " << kesto::AllocatorName();
        korvan::TerminationSignals::Watch(&OnTerminationSignal);

        // Without a display nothing can be shown: end before any file or scratch
        // directory is made (GTK would otherwise end the process in the middle).
        if (!gtk_init_check(nullptr, nullptr)) {
            LOG(ERROR) << "No display: set DISPLAY to an X server (scripts/run.sh starts one when there is none)";
            return 1;
        }
        const auto options = korvan::ScanProgramOptions(argc, argv);
        auto locator = korvan::CreateFileLocator(options);
        if (options.desktop) {
            korvan::DeclareDesktopRun();
        }
        if (const auto problem = korvan::CheckApplicationConfiguration(*locator)) {
            LOG(ERROR) << *problem;
            return 1;
        }
        // Work files live where the next start finds them: a crashed run's are
        // removed now. Scratch files (Wi-Fi keys among them) must not outlive
        // the process.
        locator->UseWorkingDirectory(korvan::WorkingDirectoryFor(korvan::FindConfigurationDirectory(options, {}),
                                                                 korvan::StandardDirectories{}.temporaryBase));
        const korvan::TemporaryDirectoryGuard temporaryDirectory(*locator);
        korvan::SetUpTimeZoneLink(*locator);

        gApplication = Gtk::Application::create(Glib::ustring(), Gio::APPLICATION_FLAGS_NONE);
        auto window = std::make_shared<korvan::local_ui::MainWindow>(locator);
        // GTK must not see our options; the window is all it needs.
        status = gApplication->run(*window);
        // Balances the release of the signal watch for the window's own release.
        gApplication->hold();
        restart = korvan::StartAgainAfterRun(window->RestartRequested());
        LOG(INFO) << (restart ? "Exit to start again." : "Exit.");
        // An export, a backup or a sync under way ends (or is left, after a
        // bound) before the window's objects that it may use go; the mesh's
        // last changes are offered to the site meanwhile.
        {
            const auto running = window->GetFactory();
            const auto users = running ? running->GetUserManager() : nullptr;
            const auto mesh = users ? users->GetMeshService() : nullptr;
            korvan::EndOffLoopWorks(mesh.get());
        }
        // The trail is closed (its log checkpointed) however many owners
        // the window's objects leave behind.
        const auto factory = window->GetFactory();
        const auto trail = factory ? factory->GetReportStore() : nullptr;
        window.reset();
        if (trail) {
            trail->Close();
        }
        locator.reset();
    } catch (const std::exception& error) {
        LOG(ERROR) << error.what();
        return korvan::EndProcess(-1);
    }
    // The run is torn down (its working directory removed, its files closed).
    return korvan::EndProcess(restart ? korvan::StartProgramAgain(argv) : status);
}
