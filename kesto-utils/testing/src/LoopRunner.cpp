#include "kesto-utils/testing/LoopRunner.h"

#include <glib.h>

namespace kesto::testing {

int RunUntilIdle(int maxIterations)
{
    int count = 0;
    while (count < maxIterations && g_main_context_iteration(nullptr, FALSE)) {
        ++count;
    }
    return count;
}

bool IterateOnce(bool mayBlock)
{
    if (mayBlock) {
        // Never block for long: wake up at least every 10 ms so limits are honoured.
        GSource* wake = g_timeout_source_new(10);
        g_source_set_callback(wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(wake, nullptr);
        const bool dispatched = g_main_context_iteration(nullptr, TRUE);
        g_source_destroy(wake);
        g_source_unref(wake);
        return dispatched;
    }
    return g_main_context_iteration(nullptr, FALSE);
}

}  // namespace kesto::testing
