#include <csignal>
#include <memory>

#include <glib-unix.h>
#include <gtkmm.h>

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/Log.h"

namespace {

constexpr int kScreenWidth = 320;
constexpr int kScreenHeight = 240;

gboolean OnTerminate(gpointer data)
{
    LOG(INFO) << "Termination signal received";
    static_cast<Gtk::Application*>(data)->quit();
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int, char**)
{
    kesto::ConfigureDefaultLogger();
    auto app = Gtk::Application::create("ch.korvan.app", Gio::APPLICATION_NON_UNIQUE);
    g_unix_signal_add(SIGINT, &OnTerminate, app.get());
    g_unix_signal_add(SIGTERM, &OnTerminate, app.get());

    auto mainloop = std::make_shared<kesto::glib::Mainloop>();
    std::unique_ptr<Gtk::Window> window;
    app->signal_activate().connect([&] {
        window = std::make_unique<Gtk::Window>();
        window->set_default_size(kScreenWidth, kScreenHeight);
        window->set_resizable(false);
        window->set_title("Korvan");
        auto* label = Gtk::make_managed<Gtk::Label>("Starting ...");
        window->add(*label);
        window->show_all();
        app->add_window(*window);
        LOG(INFO) << "Main window shown";
    });

    int argc = 1;
    char name[] = "korvan-app";
    char* argv[] = {name, nullptr};
    const int status = app->run(argc, argv);
    LOG(INFO) << "Exit.";
    return status;
}
