#pragma once
// Counts every allocation through operator new on the calling thread, for benchmarks
// that report allocations beside times. Linking AllocationCount.cpp replaces the
// program's operator new and delete.

#include <cstdint>

namespace bench {

// Allocations made on this thread so far.
uint64_t AllocationCount();

} // namespace bench
