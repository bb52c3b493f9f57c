#pragma once

#include <string>

namespace kesto {

// The allocator the process runs with: jemalloc where the build links it (the
// builds that ship), the C library's otherwise (the sanitizer builds bring
// allocators of their own).

// Sets the allocator up for the program; called once, before any other thread.
void ConfigureAllocator();

// Hands the pages that freed blocks leave inside the heap back to the system.
void ReturnFreedMemory();

// Whether that is jemalloc, which has none of the C library's thresholds.
bool RunsOnJemalloc();

// The allocator's name and version, for the start's log.
std::string AllocatorName();

}  // namespace kesto
