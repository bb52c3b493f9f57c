#pragma once

// Helpers of the window tests: the GTK set-up, a locator on the built resources,
// screenshots, synthetic input through XTEST and loop running.

#include <chrono>
#include <memory>
#include <string>

#include <gdkmm/pixbuf.h>
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include "korvan-logic/FileLocator.h"

namespace korvan::local_ui::testing {

// A locator whose resources and catalogues are those of the build tree and whose
// configuration directory is the given one.
std::shared_ptr<FileLocator> MakeResourceLocator(const std::string& configurationDirectory);

// Runs the default context until the window has caught up: the X server has
// handled everything sent so far, its events are dispatched, nothing is ready and
// no redraw waits for its frame. Work on other threads is not waited for: a test
// waits for its result by a condition (kesto::testing::RunUntil).
void Pump();
// Lets the given real time pass with the loop running, for real-time timers.
void RunFor(std::chrono::milliseconds time);

// What the X server shows in the rectangle of the widget's window, as a pixbuf.
Glib::RefPtr<Gdk::Pixbuf> Capture(Gtk::Window& window);
// Saves the window's picture to "<build>/screenshots/<name>.png" and returns the path.
std::string SaveScreenshot(Gtk::Window& window, const std::string& name);
// Colour of one pixel as 0xRRGGBB.
unsigned PixelAt(const Glib::RefPtr<Gdk::Pixbuf>& pixbuf, int x, int y);

// A real pointer click (move, press, release of button 1) at root coordinates.
void Click(int x, int y);
// A real key press or release of a key symbol (XK_F5, XK_Return, ...).
void Key(unsigned keysym, bool press);

}  // namespace korvan::local_ui::testing
