/*
 * Replaces every global operator new and delete for the whole test program. Each allocation bumps
 * a thread_local counter that ThreadAllocations reads, so a test can diff the count around a call
 * to prove it allocates nothing, unaffected by other threads. All news take memory from malloc or
 * aligned_alloc, so every delete forwards to free.
 */
#include "ptp/counting_allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>

namespace {
thread_local uint64_t t_allocations = 0;

void* Allocate(std::size_t n) {
  ++t_allocations;
  // A zero-byte request still gets one byte, so new returns a distinct non-null pointer.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* AllocateAligned(std::size_t n, std::align_val_t al) {
  ++t_allocations;
  std::size_t a = std::size_t(al);
  // aligned_alloc needs a size that is a multiple of the alignment: n = 10 with a = 16 rounds to
  // 16, and n = 0 uses a.
  std::size_t size = (n + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, size == 0 ? a : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

uint64_t counting_allocator::ThreadAllocations() { return t_allocations; }

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++t_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  ++t_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new(std::size_t n, std::align_val_t al) { return AllocateAligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return AllocateAligned(n, al); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

// The counter must see allocations, or an "allocates nothing" test would pass by default.
TEST(CountingAllocator, CountsNewOnTheCallingThread) {
  // At least two allocations (the array and the string's heap buffer) must be counted, proving the
  // replacement operators are linked in.
  const uint64_t before = counting_allocator::ThreadAllocations();
  auto p = std::make_unique<int[]>(16);
  auto v = std::make_unique<std::string>(100, 'x');
  EXPECT_GE(counting_allocator::ThreadAllocations() - before, 2u);
}
