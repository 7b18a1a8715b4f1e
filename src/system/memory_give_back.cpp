#include "system/memory_give_back.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void memory_give_back() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
