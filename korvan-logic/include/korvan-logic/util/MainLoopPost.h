#pragma once

#include <functional>

namespace korvan::util {

// Runs the function once on the application's main loop (the default GLib
// context), from any thread; functions posted from one thread run in the
// order they were posted. What the function touches must still exist then:
// capture weak references.
void PostToMainLoop(std::function<void()> function);

}  // namespace korvan::util
