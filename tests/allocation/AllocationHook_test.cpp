/*
 * Replaces the global allocation functions with ones built on malloc and free, and sends each
 * replaced operator new through Allocate, which can throw on demand or count. The switches and
 * counters are thread-local, so arming or counting on one thread leaves the others alone. An armed
 * failure clears itself when it fires, while counting lasts from the construction of a
 * TLargeAllocations object to its destruction. The descriptor count is separate and reads
 * /proc/self/fd.
 */
#include "AllocationHook.h"

#include <dirent.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Plain values only: they are used by operator new before anything is constructed.
constinit thread_local std::size_t FailAtLeast = 0; // 0: disarmed
// Since 0 means off, the functions that set these thresholds turn a requested 0 into 1.
constinit thread_local std::size_t CountAtLeast = 0; // 0: not counting
constinit thread_local std::size_t CountedNumber = 0;
constinit thread_local std::size_t CountedBytes = 0;

void* Allocate(std::size_t size) {
  if (FailAtLeast != 0 && size >= FailAtLeast) {
    // Disarmed before the throw, so just one allocation fails; it is not counted either, as
    // counting comes later.
    FailAtLeast = 0;
    throw std::bad_alloc();
  }
  if (CountAtLeast != 0 && size >= CountAtLeast) {
    ++CountedNumber;
    CountedBytes += size;
  }
  // malloc(0) may return null, which would look like exhausted memory, so one byte is asked for
  // instead.
  if (void* memory = std::malloc(size == 0 ? 1 : size))
    return memory;
  throw std::bad_alloc();
}

void* AllocateNoThrow(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

} // namespace

// Every unaligned form is replaced, so that none is paired with the runtime's own.
void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}

namespace allocation {

void FailNextOnThisThread(std::size_t minimumSize) {
  FailAtLeast = minimumSize == 0 ? 1 : minimumSize;
}

void Disarm() {
  FailAtLeast = 0;
}

// The counters belong to the thread, not to the object, so keep one such object per thread at a
// time.
TLargeAllocations::TLargeAllocations(std::size_t minimumSize) {
  CountAtLeast = minimumSize == 0 ? 1 : minimumSize;
  CountedNumber = 0;
  CountedBytes = 0;
}

TLargeAllocations::~TLargeAllocations() {
  CountAtLeast = 0;
}

std::size_t TLargeAllocations::Count() const {
  return CountedNumber;
}

std::size_t TLargeAllocations::Bytes() const {
  return CountedBytes;
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  // Entries starting with a dot are skipped: with 0, 1, 2 and the directory's own 3 listed, 4 less
  // 1 gives 3. If the directory cannot be opened, the result is 0.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir))
      count += entry->d_name[0] != '.';
    ::closedir(dir);
    --count; // the directory's own descriptor
  }
  return count;
}

} // namespace allocation

namespace {

TEST(AllocationHook, FailsOnlyTheArmedSizeOnceAndCountsLargeOnes) {
  allocation::FailNextOnThisThread(1 << 20);
  // Far below the armed 1 MiB, so it succeeds and leaves the failure armed.
  std::vector<char> small(1000);
  EXPECT_THROW(std::vector<char>(1 << 20), std::bad_alloc);
  EXPECT_NO_THROW(std::vector<char>(1 << 20)) << "one failure per arming";

  allocation::TLargeAllocations large(1 << 16);
  std::string text(1 << 16, 'x');
  std::vector<char> tiny(10);
  EXPECT_EQ(large.Count(), 1u);
  EXPECT_GT(large.Bytes(), size_t{1 << 16});
}

} // namespace
