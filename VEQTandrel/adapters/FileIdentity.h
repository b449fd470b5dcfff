#pragma once

#include "VEQTandrel/platform/RegularFile.h"

#include <cstdint>

namespace veq {

// Which version of a file a reading saw: the file (device, inode), its size and its modification
// and change times. A file rewritten in place, replaced, grown or cut keeps none of them all, so
// what was learnt from a reading holds for as long as the file shows the same identity.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNanos = 0;
    std::int64_t ctimeNanos = 0;

    static FileIdentity of(const platform::FileStatus& status) {
        return {status.device, status.inode, status.size, status.mtimeNanos, status.ctimeNanos};
    }

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

} // namespace veq
