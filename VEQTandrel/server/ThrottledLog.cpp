/*
 * Writes a line at once if the interval has passed, else only counts it; counted lines do not
 * extend the wait, so a steady flood still gets through once per interval.
 */
#include "VEQTandrel/server/ThrottledLog.h"

#include "VEQTandrel/core/VEQDebug.h"

namespace veq {

void ThrottledLog::log(const std::string& line, SteadyClock::time_point now) {
    if (lastWritten_ && now - *lastWritten_ < interval_) {
        ++heldBack_;
        return;
    }
    std::string text = line;
    if (heldBack_ > 0) text += "（此前另有 " + std::to_string(heldBack_) + " 条同类记录未写出）";
    VEQDebug::log(text);
    lastWritten_ = now;
    heldBack_ = 0;
}

} // namespace veq
