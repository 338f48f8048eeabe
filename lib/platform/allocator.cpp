/*
 * Sets glibc malloc's process-wide limits through mallopt, unless the environment already tunes
 * malloc, and trims free memory on request.
 */
#include "platform/allocator.hpp"

#include "platform/processors.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace corvane::platform {

namespace {

// GLIBC_TUNABLES tunes malloc: its settings are left as they are.
bool tuned_by_environment() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr;
}

}  // namespace

void tune_allocator() {
  if (tuned_by_environment()) return;
  constexpr int kTopPadBytes = 2 * 1024 * 1024;
  constexpr int kMapThresholdBytes = 4 * 1024 * 1024;
  (void)::mallopt(M_TOP_PAD, kTopPadBytes);
  (void)::mallopt(M_MMAP_THRESHOLD, kMapThresholdBytes);
  (void)::mallopt(M_ARENA_MAX, static_cast<int>(arena_count(usable_processors())));
}

// The floor of 1 keeps a processor count of 0 from giving no arenas: 0 gives 8, 3 gives 24.
std::size_t arena_count(std::size_t processors) { return 8 * std::max<std::size_t>(1, processors); }

void tune_allocator_for_service() {
  if (tuned_by_environment()) return;
  tune_allocator();
  // Must follow tune_allocator, whose 2 MiB pad it replaces: the last mallopt call for a parameter
  // wins.
  constexpr int kServiceTopPadBytes = 128 * 1024;
  (void)::mallopt(M_TOP_PAD, kServiceTopPadBytes);
}

void release_free_memory() { (void)::malloc_trim(0); }

}  // namespace corvane::platform
