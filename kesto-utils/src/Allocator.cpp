#include "kesto-utils/Allocator.h"

#include <malloc.h>

#if defined(KESTO_JEMALLOC)
#include <jemalloc/jemalloc.h>

// jemalloc's settings for a small board, read at its first allocation (before
// main; MALLOC_CONF in the environment still overrides them). Its defaults are
// a server's: four arenas per core, and each thread that allocates binds to an
// arena of its own, whose partly used slabs and dirty pages then stay with the
// process; the network threads, the main loop and the helper threads at rest
// held about a megabyte more that way. One arena serves them all: every thread
// still frees into a cache of its own, so a block taken on one thread and freed
// on another waits on no lock, and the arena's lock is taken only when a cache
// is filled or emptied. The thread caches keep blocks of up to 4 KiB (32 KiB by
// default), and pages freed go back after a second rather than ten. No
// background thread: the program wakes no thread of its own at rest.
const char* malloc_conf = "narenas:1,tcache_max:4096,dirty_decay_ms:1000";
#endif

namespace kesto {

void ConfigureAllocator()
{
#if !defined(KESTO_JEMALLOC) && defined(__GLIBC__)
    // Blocks from 1 MiB up (whole audit trails, export archives, large request
    // bodies) get pages of their own that go back to the system when freed. The
    // threshold sits above the answers the instrument writes most: a page of the
    // audit trail is some 160 kB, and with the allocator's default 128 KiB every
    // such answer was a fresh mapping that the kernel had to fault in page by
    // page and unmap again, many times the cost of reading its rows. Heap blocks
    // of that size are reused from one answer to the next; the heap's top is kept
    // up to 2 MiB rather than shrunk and grown again for each, and the pages a
    // screen freed still go back after it is drawn (ReturnFreedMemory). A fixed
    // threshold also stops the allocator from moving it up after each large
    // block. Two arenas serve the few threads.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 2 * 1024 * 1024);
    mallopt(M_ARENA_MAX, 2);
#endif
    // jemalloc took its settings (malloc_conf above) before main.
}

void ReturnFreedMemory()
{
#if defined(KESTO_JEMALLOC)
    static_assert(MALLCTL_ARENAS_ALL == 4096, "the name below means every arena");
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
#elif defined(__GLIBC__)
    malloc_trim(0);
#endif
}

bool RunsOnJemalloc()
{
#if defined(KESTO_JEMALLOC)
    return true;
#else
    return false;
#endif
}

std::string AllocatorName()
{
#if defined(KESTO_JEMALLOC)
    return "jemalloc " + std::to_string(JEMALLOC_VERSION_MAJOR) + "." + std::to_string(JEMALLOC_VERSION_MINOR) + "." +
           std::to_string(JEMALLOC_VERSION_BUGFIX);
#else
    return "the C library's allocator";
#endif
}

}  // namespace kesto
