// Counts the heap allocations made through operator new on the calling thread
// while a counter is open, for tests that pin a path allocating nothing (or a
// bounded amount) once it has warmed up.
//
// The count needs the program's operator new to be the counting one: exactly one
// test file of a test program expands KESTRUNE_COUNTING_OPERATOR_NEW() at file
// level. The replacement allocates with malloc and frees with free, and counts
// only while a counter on its thread is open, so other threads (the driver's,
// the loader's) do not disturb the count. It replaces the array and nothrow
// forms too: a runtime that brings its own operator new (AddressSanitizer's)
// would otherwise hand out blocks from those forms that our operator delete then
// passes to free.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

namespace alloccount {

inline thread_local int open_counters = 0;
inline thread_local uint64_t allocations = 0;

// Allocations on this thread from construction until count() is read.
class Counter {
 public:
  Counter() : start_(allocations) { ++open_counters; }
  ~Counter() { --open_counters; }
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
  uint64_t count() const { return allocations - start_; }

 private:
  uint64_t start_;
};

inline void* counted_new(std::size_t size) {
  if (open_counters > 0) ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

inline void* counted_new_nothrow(std::size_t size) noexcept {
  if (open_counters > 0) ++allocations;
  return std::malloc(size ? size : 1);
}

// Kept out of line: inlined into a caller's `delete`, a plain free() of a pointer
// the compiler saw come from operator new reads as a mismatched pair to GCC
// (-Wmismatched-new-delete), though the replacement new above allocates with malloc.
[[gnu::noinline]] inline void counted_free(void* p) noexcept { std::free(p); }

}  // namespace alloccount

#define KESTRUNE_COUNTING_OPERATOR_NEW()                                                            \
  void* operator new(std::size_t size) { return alloccount::counted_new(size); }                   \
  void* operator new[](std::size_t size) { return alloccount::counted_new(size); }                 \
  void* operator new(std::size_t size, const std::nothrow_t&) noexcept {                           \
    return alloccount::counted_new_nothrow(size);                                                  \
  }                                                                                                \
  void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {                         \
    return alloccount::counted_new_nothrow(size);                                                  \
  }                                                                                                \
  void operator delete(void* p) noexcept { alloccount::counted_free(p); }                           \
  void operator delete[](void* p) noexcept { alloccount::counted_free(p); }                         \
  void operator delete(void* p, std::size_t) noexcept { alloccount::counted_free(p); }              \
  void operator delete[](void* p, std::size_t) noexcept { alloccount::counted_free(p); }            \
  void operator delete(void* p, const std::nothrow_t&) noexcept { alloccount::counted_free(p); }    \
  void operator delete[](void* p, const std::nothrow_t&) noexcept { alloccount::counted_free(p); }
