#include "system/memory_give_back.h"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

std::atomic<uint64_t> freed_since{0};
std::atomic<uint64_t> give_backs{0};

}  // namespace

void memory_give_back() {
  freed_since.store(0, std::memory_order_relaxed);
  give_backs.fetch_add(1, std::memory_order_relaxed);
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void memory_give_back_freed(uint64_t bytes) {
  const uint64_t before = freed_since.fetch_add(bytes, std::memory_order_relaxed);
  // One caller crosses the step and gives back; the others go on.
  if (before < kMemoryGiveBackStep && before + bytes >= kMemoryGiveBackStep) {
    memory_give_back();
  }
}

uint64_t memory_give_back_count() { return give_backs.load(std::memory_order_relaxed); }

void memory_give_back_thresholds() {
#if defined(__GLIBC__)
  // 32 MiB is the largest value the library's own adjustment reaches, and a
  // load reaches it at once: the blocks below it are served from the heaps and
  // reused, not mapped and faulted in anew each time. 4 MiB gives back a heap's
  // top that a thread's frames freed.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}
