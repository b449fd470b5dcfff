/*
 * Holds what a session list tells about one session and turns it into JSON.
 */
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

namespace veq {

// One entry of a session list.
struct SessionSummary {
    std::string sessionId;
    std::string adapterId;
    std::string title;
    std::int64_t updatedAt = 0;
    std::int64_t eventCount = 0;
    std::string workspace;

    boost::json::object toDict() const;
    // Compares every member, so a changed eventCount alone makes entries differ.
    friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

} // namespace veq
