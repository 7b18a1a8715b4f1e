#include "system/memory_give_back.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void memory_give_back() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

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
