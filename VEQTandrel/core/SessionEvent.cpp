/*
 * Writes both overloads with the same keys; the rvalue one moves the payload out, leaving the
 * event spent.
 */
#include "VEQTandrel/core/SessionEvent.h"

namespace veq {

boost::json::object SessionEvent::toDict() const& {
    return {{"session_id", sessionId}, {"seq", seq}, {"ts", ts}, {"type", type}, {"payload", payload}};
}

boost::json::object SessionEvent::toDict() && {
    return {{"session_id", sessionId}, {"seq", seq}, {"ts", ts}, {"type", type}, {"payload", std::move(payload)}};
}

} // namespace veq
