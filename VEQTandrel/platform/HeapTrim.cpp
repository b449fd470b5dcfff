/*
 * Asks glibc to return free heap pages; elsewhere it does nothing.
 */
#include "VEQTandrel/platform/HeapTrim.h"

#include <malloc.h>

namespace veq {

namespace platform {

void releaseFreeHeapMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace platform

} // namespace veq
