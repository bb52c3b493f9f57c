#pragma once

#include <functional>

namespace korvan {

// SIGTERM and SIGINT end the program, also when one comes while the program is
// about to start itself again. The handler only notes the signal and wakes the
// main loop through a pipe, whichever thread it lands on; the first signal of
// each kind restores that kind's default effect, so a second one ends the
// program at once.
//
// Before the program decides whether to start again, the main thread holds
// them back (Hold): a signal that comes from then on stays pending, and the
// start again looks for one just before it runs the program anew. One that
// comes later still is carried over, pending, into the new run, which takes it
// as soon as it watches for them.
class TerminationSignals {
public:
    // Installs the handlers and lets the signals through (a run started again
    // begins with them held back). onSignal runs once on the default main
    // context, at the first signal. A second call replaces the first and
    // forgets what came before it.
    static void Watch(std::function<void()> onSignal);
    // Holds the signals back in the calling thread.
    static void Hold();
    // One came since Watch, or one waits held back.
    static bool Pending();
};

}  // namespace korvan
