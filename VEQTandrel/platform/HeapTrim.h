#pragma once

namespace veq {

namespace platform {

// Hands the allocator's free memory back to the system. After a flood of connections has gone, the
// allocator would otherwise keep every page it once needed for as long as the process runs.
void releaseFreeHeapMemory();

} // namespace platform

} // namespace veq
