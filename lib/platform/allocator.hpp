#pragma once
// Process-wide settings of the C library's allocator.
#include <cstddef>

namespace corvane::platform {

// Keeps freed memory at the top of each allocator arena (up to 2 MiB) instead of handing
// it back to the kernel at every free: a crawl frees a page's buffers and takes the same
// amount again for the next page, and by default each round trip costs page faults and a
// trim, about a sixth of the crawl's CPU. Blocks below 4 MiB come from the arenas too:
// setting the pad stops glibc from raising its 128 KiB mapping threshold by itself, and
// a page of 100 KB or more would otherwise map, fault in and unmap its largest buffers
// every time. Arenas: two per processor the process may use (platform/processors.hpp),
// not glibc's eight per processor of the machine: each thread takes an arena of its own
// while there are fewer, and an arena keeps what its threads freed, so a crawl whose
// dozens of page tasks each once held a large page kept all those peaks at once
// (1.2 GB on a documentation tree of large pages at concurrency 64 on 3 cores; 270 MB
// with 6 arenas). Does nothing when GLIBC_TUNABLES already tunes malloc. Call once,
// early, before threads start.
void tune_allocator();

// The arenas tune_allocator allows for `processors`.
std::size_t arena_count(std::size_t processors);

// Hands the free memory of every arena back to the kernel (glibc's malloc_trim): what
// threads freed stays in their arenas otherwise and still counts as the process's. For
// the moment after a large structure built on several threads is let go of.
void release_free_memory();

}  // namespace corvane::platform
