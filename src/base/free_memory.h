// Giving the allocator's free pages back to the system once a large piece of work has
// freed them.
#pragma once

#include <malloc.h>

namespace kestrune {

// glibc's arenas give their free pages back. Under a sanitizer, which brings its own
// allocator, glibc's arenas are never used, and the first trim sets them up: two
// threads trimming first at once read bins the other is still making. There is
// nothing of glibc's to give back then, so nothing is done.
inline void GiveBackFreeMemory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  ::malloc_trim(0);
#endif
}

}  // namespace kestrune
