#include "VEQTandrel/core/SessionEvent.h"

namespace veq {

boost::json::object SessionEvent::toDict() const {
    return {{"session_id", sessionId}, {"seq", seq}, {"ts", ts}, {"type", type}, {"payload", payload}};
}

} // namespace veq
