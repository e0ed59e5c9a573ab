/*
 * Counts calls to the replaced operator new in a per-thread counter, which never resets, so
 * callers subtract two readings.
 */
#include "bench/AllocationCount.h"

#include <cstdlib>
#include <new>

namespace {
thread_local uint64_t Allocations = 0;
} // namespace

void* operator new(size_t size) {
  ++Allocations;
  // malloc(0) may return null, which would throw here as if memory had run out.
  if (void* block = std::malloc(size ? size : 1))
    return block;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, size_t) noexcept {
  std::free(block);
}
#pragma GCC diagnostic pop

namespace bench {

uint64_t AllocationCount() {
  return Allocations;
}

} // namespace bench
