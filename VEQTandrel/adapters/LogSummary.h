#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace veq {

// What is known of one harness session log without mapping its events: the number of event lines,
// a title and the working directory its header records.
struct LogSummary {
    std::int64_t count = 0; // non-empty lines less the header; never negative
    std::optional<std::string> title;
    std::optional<std::string> cwd;

    friend bool operator==(const LogSummary&, const LogSummary&) = default;
};

} // namespace veq
