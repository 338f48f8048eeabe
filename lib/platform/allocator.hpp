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
// every time. Arenas: eight per processor the process may use (platform/processors.hpp),
// glibc's own rule but with the processors given rather than every processor of the
// machine (120 arenas for a crawl on 3 of 15 cores): each thread takes an arena of its own
// while there are fewer, and an arena keeps what its threads freed, so dozens of page
// tasks that each once held a large page kept all those peaks at once. Fewer arenas than
// that cost time in their locks (two per processor: 15 % more CPU a page on the generated
// site). Does nothing when GLIBC_TUNABLES already tunes malloc. Call once, early, before
// threads start.
void tune_allocator();

// The arenas tune_allocator allows for `processors`.
std::size_t arena_count(std::size_t processors);

// For a long-running service whose work comes in bursts on many threads (the hosted
// connector): tune_allocator's settings, but each arena keeps only glibc's default 128 KiB
// at its top. The C library never hands back the top of a thread's arena on request, so
// with 2 MiB kept in each of dozens of arenas a burst would leave the process far above its
// resting size. Call once, when the service starts.
void tune_allocator_for_service();

// Hands the free memory of every arena back to the kernel (glibc's malloc_trim): what
// threads freed stays in their arenas otherwise and still counts as the process's. For
// the moment after a large structure built on several threads is let go of.
void release_free_memory();

}  // namespace corvane::platform
