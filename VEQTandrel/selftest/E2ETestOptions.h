#pragma once

#include <chrono>
#include <ostream>

namespace veq {

// What a caller other than the launcher may change in an end-to-end run.
struct E2ETestOptions {
    // Where the report goes; standard output when null.
    std::ostream* out = nullptr;
    // False: the Mac does not know the phone, so its auth is refused and the run must fail.
    bool pairPhone = true;
    // How long the phone waits for each reply; zero keeps the phone's own limit.
    std::chrono::milliseconds phoneReadTimeout{0};
};

} // namespace veq
