#include "executor/core/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__) && __has_include(<mimalloc.h>)
#include <mimalloc.h>
#define EXECUTOR_MIMALLOC_KNOWN 1
// The programs link mimalloc, the tests (with the sanitizers' allocator)
// do not: weak, these are null in a process without it.
#pragma weak mi_collect
#pragma weak mi_option_get
#pragma weak mi_option_set
#endif

namespace executor {

void give_back_memory(const std::function<void()>& release) {
#if defined(EXECUTOR_MIMALLOC_KNOWN)
  if (mi_collect && mi_option_get && mi_option_set) {
    // mimalloc returns a freed span only once a delay has passed, and only
    // when a later free in the same segment finds it due: a day's memory
    // freed in one go then stays. Freed with no delay, each span goes as it
    // empties, joined with the free ones beside it, and the collection
    // hands back the pages kept empty for reuse.
    struct NoDelay {
      const long kept = mi_option_get(mi_option_decommit_delay);
      NoDelay() { mi_option_set(mi_option_decommit_delay, 0); }
      ~NoDelay() { mi_option_set(mi_option_decommit_delay, kept); }
    } no_delay;
    release();
    mi_collect(true);
    return;
  }
#endif
  release();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace executor
