#include "korvan-logic/local_ui/MainWindow.h"

#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <gtkmm/cssprovider.h>

#include "kesto-utils/FileUtils.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/TaskContext.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/Factory.h"
#include "korvan-logic/IFileLocator.h"
#include "korvan-logic/local_ui/Screen.h"

namespace korvan::local_ui {
namespace {

constexpr const char* kProductName = "TARN-50 Korvan";
constexpr const char* kVersion = KORVAN_VERSION;
constexpr int kWidth = 320;
constexpr int kHeight = 240;
// A logger configuration is a few lines; anything near this is no such file.
constexpr std::size_t kMaxLoggerFileSize = 1024U * 1024U;

// Used when no logger configuration file is found: every level to standard
// output and to "/tmp/korvan-app.log".
constexpr const char* kDefaultLoggerConfiguration =
    "* GLOBAL: \n"
    "   FORMAT = \"%datetime  %func  %level  %msg\" \n"
    "   FILENAME = \"/tmp/korvan-app.log\" \n"
    "   ENABLED = true \n"
    "   TO_FILE = true \n"
    "   TO_STANDARD_OUTPUT = true \n"
    "   ## SUBSECOND_PRECISION = 6 \n"
    "   PERFORMANCE_TRACKING = true \n"
    "   MAX_LOG_FILE_SIZE = 1048576 \n"
    "   ## LOG_FLUSH_THRESHOLD = 100  ## Flush after every 100 logs \n"
    "* TRACE: \n"
    "   ENABLED = true \n"
    "* DEBUG: \n"
    "   ENABLED = true \n";

// Whether a logger configuration writes its global level to a named file.
bool WritesAFile(el::Configurations& configuration)
{
    const auto isTrue = [&configuration](el::ConfigurationType type) {
        const auto* setting = configuration.get(el::Level::Global, type);
        return setting != nullptr && (setting->value() == "true" || setting->value() == "TRUE" ||
                                      setting->value() == "1");
    };
    const auto* name = configuration.get(el::Level::Global, el::ConfigurationType::Filename);
    if (!isTrue(el::ConfigurationType::Enabled) || !isTrue(el::ConfigurationType::ToFile) || name == nullptr ||
        name->value().empty()) {
        return false;
    }
    // A name cut short ("/var/lo") names a directory that is not there.
    std::error_code error;
    const auto directory = std::filesystem::path(name->value()).parent_path();
    return directory.empty() || std::filesystem::is_directory(directory, error);
}

bool IsInput(GdkEventType type)
{
    switch (type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_UPDATE:
    case GDK_TOUCH_END: return true;
    default: return false;
    }
}

void DispatchPlainly(GdkEvent* event, gpointer)
{
    gtk_main_do_event(event);
}

}  // namespace

std::string CodepointToUtf8(std::uint32_t c)
{
    std::string text;
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0x10FFFF) {
        text += static_cast<char>(0xF0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        text = "\xEF\xBF\xBD";
    }
    return text;
}

MainWindow::MainWindow(std::shared_ptr<IFileLocator> locator) :
    Gtk::Window(Gtk::WINDOW_TOPLEVEL),
    mainloop_(std::make_shared<kesto::glib::Mainloop>()),
    PowerButtonPressed(mainloop_),
    KeyTextEntered(mainloop_),
    MemoryPluggedChanged(mainloop_),
    locator_(std::move(locator)),
    splash_(kProductName)
{
    SetupLogging();
    LOG(INFO) << "******* Setting up the Splash screen *************************************************";
    LOG(INFO) << "Screen Size       = " << 70 << "x" << 52 << "mm";
    LOG(INFO) << "Screen Resolution = " << kWidth << "x" << kHeight << "px";
    set_resizable(false);
    set_default_size(kWidth, kHeight);

    auto css = Gtk::CssProvider::create();
    try {
        if (!css->load_from_path(locator_->GetResourceFilePath("style.css"))) {
            std::cerr << "Failed to load CSS";
        }
    } catch (const Gtk::CssProviderError& error) {
        std::cerr << "CssProviderError, Gtk::CssProvider::load_from_path() failed: " << error.what() << std::endl;
    } catch (const Glib::Error& error) {
        std::cerr << "Error, Gtk::CssProvider::load_from_path() failed: " << error.what() << std::endl;
    }
    Gtk::StyleContext::add_provider_for_screen(get_screen(), css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    splash_.set_name("device-name-label");
    splash_.set_size_request(kWidth, kHeight);
    add(stack_);
    stack_.add(splash_);
    splash_.show();
    stack_.show();
    show();
    stack_.set_visible_child(splash_);

    // Building the composition root takes one long turn of the loop: it starts
    // after the splash's first frame, so the window shows something from the
    // first second. A window that is never drawn is set up all the same.
    splashDrawn_ = splash_.signal_draw().connect(
        [this](const Cairo::RefPtr<Cairo::Context>&) {
            ScheduleSetup(true);
            return false;
        },
        true);
    splashWait_ = Glib::signal_timeout().connect([this] {
        ScheduleSetup(false);
        return false;
    }, kSplashWaitMs);
}

void MainWindow::ScheduleSetup(bool drawn)
{
    if (setupScheduled_) {
        return;
    }
    setupScheduled_ = true;
    splashDrawn_.disconnect();
    splashWait_.disconnect();
    LOG(INFO) << (drawn ? "Splash screen drawn" : "Splash screen not drawn, setting up without it");
    Glib::signal_idle().connect_once([this] { OnSetup(); }, Glib::PRIORITY_DEFAULT_IDLE);
}

MainWindow::~MainWindow()
{
    if (inputScoped_) {
        gdk_event_handler_set(&DispatchPlainly, nullptr, nullptr);
    }
    splashWait_.disconnect();
}

void MainWindow::DispatchInScope(GdkEvent* event, gpointer window)
{
    // A touch or a key acts for whoever is logged in at the screen at that
    // moment, also in the tasks it posts: a logout touched right after it
    // must not take its later entries away from them. On the screens of a
    // procedure under way (a run, its plate reminder and result) it acts for
    // the procedure's starter, whoever holds the login by then.
    const auto& factory = static_cast<MainWindow*>(window)->factory_;
    const auto components = factory && IsInput(event->type) ? factory->GetAppComponents() : nullptr;
    const auto store = components ? components->GetReportStore() : nullptr;
    // The entries of one touch or key commit together once it is handled.
    const report::EntryBatch batch(store.get());
    if (auto context = report::ScreenActAuthor(store.get())) {
        const kesto::TaskContext::Scope scope(std::move(context));
        gtk_main_do_event(event);
        return;
    }
    gtk_main_do_event(event);
}

void MainWindow::SetupLogging()
{
    // The built-in default writes the log in the instrument's own directory;
    // it also fills in whatever the file leaves out, so that a damaged or cut
    // file still leaves a log there.
    el::Configurations fallback;
    fallback.parseFromText(kDefaultLoggerConfiguration);
    const std::string logFile = locator_->GetWritableFilePath("korvan-app.log");
    if (!logFile.empty()) {
        fallback.set(el::Level::Global, el::ConfigurationType::Filename, logFile);
    }
    el::Configurations configuration;
    const std::string path = locator_->GetFilePath("korvan-app-logger.conf");
    // Read here rather than by the logging library, so that a FIFO or device in
    // the file's place is refused instead of stopping the start for good.
    const kesto::RegularFileText read = path.empty() ? kesto::RegularFileText{std::nullopt, true, {}}
                                                     : kesto::ReadRegularFile(path, kMaxLoggerFileSize);
    if (!read.text || !configuration.parseFromText(*read.text, &fallback) || !WritesAFile(configuration)) {
        el::Loggers::reconfigureAllLoggers(fallback);
        if (read.missing) {
            LOG(INFO) << "No logger config found! Using hardcoded default...";
        } else {
            LOG(ERROR) << "The logger config " << path << " cannot be used"
                       << (read.error.empty() ? std::string(" (it does not parse or writes no log file)")
                                              : ": " + read.error)
                       << " <- using hardcoded default";
        }
        return;
    }
    el::Loggers::reconfigureAllLoggers(configuration);
}

void MainWindow::OnSetup()
{
    LOG(INFO) << "******* Korvan App startup *************************************************";
    LOG(INFO) << "Using korvan-app: " << kVersion;
    const std::string localePath = locator_->GetLocalePath();
    LOG(TRACE) << "Use locales from: " << localePath;
    LOG(TRACE) << "Binding it to Text Domain: " << kTextDomain;
    bindtextdomain(kTextDomain, localePath.c_str());
    bind_textdomain_codeset(kTextDomain, "utf8");
    textdomain(kTextDomain);
    setenv("LANGUAGE", "", 1);
    const char* locale = std::setlocale(LC_ALL, nullptr);
    LOG(TRACE) << "Current locale: " << (locale != nullptr ? locale : "");

    auto self = shared_from_this();
    factory_ = std::make_shared<Factory>(mainloop_, self, locator_);
    factory_->Init();
    screen_ = factory_->GetScreen();
    gdk_event_handler_set(&MainWindow::DispatchInScope, this, nullptr);
    inputScoped_ = true;
    stack_.add(*screen_);
    screen_->show();
    stack_.set_visible_child(*screen_);
    LOG(INFO) << "******* Korvan App startup finished *************************************************";

    // Keys are handled before the window's own key bindings, which would otherwise
    // take Return and space (a scanner's line end among them) for themselves.
    signal_key_release_event().connect(sigc::mem_fun(*this, &MainWindow::OnKeyRelease), false);
    signal_key_press_event().connect(sigc::mem_fun(*this, &MainWindow::OnKeyPress), false);
}

bool MainWindow::OnKeyPress(GdkEventKey* event)
{
    const guint key = event->keyval;
    const std::uint32_t character = gdk_keyval_to_unicode(key);
    if (key == GDK_KEY_F5 && powerKeyArmed_) {
        powerKeyArmed_ = false;
        LOG(INFO) << "Power Button has been pressed";
        if (PowerButtonPressed.IsEnabled()) {
            PowerButtonPressed.Emit();
        }
    } else if (character != 0) {
        KeyTextEntered.Emit(CodepointToUtf8(character));
    }
    return Gtk::Widget::on_key_press_event(event);
}

bool MainWindow::OnKeyRelease(GdkEventKey* event)
{
    const guint key = event->keyval;
    // Only the power key's own release arms it again: typing between two presses
    // must not swallow the next press.
    if (key == GDK_KEY_F5) {
        powerKeyArmed_ = true;
    }
    if (key == GDK_KEY_F12) {
        LOG(INFO) << "Memory plugged event";
        memoryPlugged_ = !memoryPlugged_;
        if (MemoryPluggedChanged.IsEnabled()) {
            MemoryPluggedChanged.Emit(memoryPlugged_);
        }
    }
    // Text, Return, Linefeed and space included, is sent on the press alone.
    return Gtk::Widget::on_key_release_event(event);
}

void MainWindow::EmitPowerButtonPressed()
{
    if (PowerButtonPressed.IsEnabled()) {
        PowerButtonPressed.Emit();
    }
}

void MainWindow::RequestRestart()
{
    if (restartRequested_) {
        return;
    }
    restartRequested_ = true;
    LOG(INFO) << "Restart requested: the program ends and starts again";
    // Not from within the touch that asked for it: the screen and its state
    // go with the run.
    Glib::signal_idle().connect_once([self = weak_from_this()] {
        if (const auto window = self.lock()) {
            window->hide();
        }
    });
}

}  // namespace korvan::local_ui
