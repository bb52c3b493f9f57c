#include "kesto-utils/Allocator.h"

#include <malloc.h>

#if defined(KESTO_JEMALLOC)
#include <jemalloc/jemalloc.h>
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
    // jemalloc needs nothing set: every thread frees into a cache of its own,
    // also a block another thread took (each request crosses from a network
    // thread to the main loop and its answer back), and large blocks are reused
    // and their unused pages given back over seconds.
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
