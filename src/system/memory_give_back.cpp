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
  // The largest value the library's own adjustment reaches: the blocks below it
  // stay in the heaps, reused without a fault per page, as before a load.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}
