/*
 * Queues a function to run once on GLib's default main context, whichever thread posts it.
 */
#include "korvan-logic/util/MainLoopPost.h"

#include <glib.h>

namespace korvan::util {

void PostToMainLoop(std::function<void()> function)
{
    using Posted = std::function<void()>;
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, where busy default-priority sources could hold the
    // call back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<Posted*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Posted(std::move(function)), [](gpointer data) { delete static_cast<Posted*>(data); });
    g_source_attach(source, g_main_context_default());
    // The context keeps its own reference until the source is removed.
    g_source_unref(source);
}

}  // namespace korvan::util
