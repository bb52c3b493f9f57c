/* Preloaded into the application by scripts/hostile-gateway-check.sh: a 10 ms
 * timer on the default GLib context notes the gaps between its runs and writes,
 * once a second, "<wall clock ms> <longest gap beyond the period in ms>" to the
 * file named by LOOP_GAP_FILE. Only the application itself runs it: other
 * programs started with it in their environment are left alone. */
#define _GNU_SOURCE
#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

enum { kPeriodMs = 10 };

static FILE* out;
static gint64 last;
static gint64 longest;
static gint64 secondStart;

static gboolean Tick(gpointer data)
{
    (void)data;
    const gint64 now = g_get_monotonic_time();
    if (last != 0 && now - last > longest) {
        longest = now - last;
    }
    last = now;
    if (now - secondStart >= 1000000) {
        const gint64 beyond = longest / 1000 - kPeriodMs;
        fprintf(out, "%lld %lld\n", (long long)(g_get_real_time() / 1000), (long long)(beyond > 0 ? beyond : 0));
        fflush(out);
        longest = 0;
        secondStart = now;
    }
    return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) static void Start(void)
{
    const char* path = getenv("LOOP_GAP_FILE");
    if (path == NULL || g_strcmp0(program_invocation_short_name, "korvan-app") != 0) {
        return;
    }
    out = fopen(path, "a");
    unsetenv("LOOP_GAP_FILE");
    unsetenv("LD_PRELOAD");
    if (out == NULL) {
        return;
    }
    secondStart = g_get_monotonic_time();
    g_timeout_add(kPeriodMs, Tick, NULL);
}
