/*
 * Turns one session list entry into a JSON object with snake-case keys.
 */
#include "VEQTandrel/core/SessionSummary.h"

namespace veq {

boost::json::object SessionSummary::toDict() const {
    return {{"session_id", sessionId}, {"adapter_id", adapterId},   {"title", title},
            {"updated_at", updatedAt}, {"event_count", eventCount}, {"workspace", workspace}};
}

} // namespace veq
