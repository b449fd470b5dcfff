#pragma once

#include "VEQTandrel/core/SessionEvent.h"

#include <boost/json/array.hpp>

#include <vector>

namespace veq {

namespace veqtest {

// The events as the phone receives them, for comparing two readings of a session whole.
inline boost::json::array eventDicts(const std::vector<SessionEvent>& events) {
    boost::json::array out;
    for (const auto& event : events)
        out.push_back(event.toDict());
    return out;
}

} // namespace veqtest

} // namespace veq
