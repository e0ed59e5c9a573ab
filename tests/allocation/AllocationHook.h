#pragma once
// This test program replaces the global operator new, so that a test can make one
// allocation fail on demand, or see how many large allocations a piece of work makes.
// Both act on the calling thread only, and only on allocations of at least a given size.

#include <cstddef>

namespace allocation {

// The next allocation of at least minimumSize bytes on this thread throws std::bad_alloc.
void FailNextOnThisThread(std::size_t minimumSize);
// Forgets an armed failure that has not happened.
void Disarm();

// Counts this thread's allocations of at least minimumSize bytes while it lives.
class TLargeAllocations {
public:
  explicit TLargeAllocations(std::size_t minimumSize);
  ~TLargeAllocations();
  TLargeAllocations(const TLargeAllocations&) = delete;
  TLargeAllocations& operator=(const TLargeAllocations&) = delete;

  std::size_t Count() const;
  std::size_t Bytes() const; // their sizes added up
};

// Descriptors this process has open now.
std::size_t OpenDescriptors();

} // namespace allocation
