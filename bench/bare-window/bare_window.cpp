// The baseline of the idle benchmark: a gtkmm window of the instrument's size
// and nothing else, in a process of its own.
#include <gtkmm/main.h>
#include <gtkmm/window.h>

int main(int argc, char** argv)
{
    Gtk::Main kit(argc, argv);
    Gtk::Window window;
    window.set_default_size(320, 240);
    window.show();
    Gtk::Main::run(window);
    return 0;
}
