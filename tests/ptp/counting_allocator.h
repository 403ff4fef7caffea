// Counts every operator new of the test program, so a test can prove that a path allocates
// nothing. The replacement operators live in counting_allocator_test.cpp (one per program).
#pragma once
#include <atomic>
#include <cstdint>

namespace counting_allocator {
// Allocations made by the calling thread so far.
uint64_t ThreadAllocations();
}  // namespace counting_allocator
