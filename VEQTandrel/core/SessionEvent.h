#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

namespace veq {

// One event of a session; the payload's keys depend on the type.
struct SessionEvent {
    std::string sessionId;
    std::int64_t seq = 0;
    std::int64_t ts = 0;
    std::string type;
    boost::json::object payload;

    boost::json::object toDict() const&;
    // The same, taking the payload rather than copying it.
    boost::json::object toDict() &&;
};

} // namespace veq
