#include "VEQTandrel/core/ThrottledLog.h"

#include "VEQTandrel/core/VEQDebug.h"

#include <string>

namespace veq {

void ThrottledLog::log(std::string_view line, SteadyClock::time_point now) {
    std::size_t heldBack = 0;
    {
        std::lock_guard lock(mutex_);
        if (lastWritten_ && now - *lastWritten_ < interval_) {
            ++heldBack_;
            return;
        }
        lastWritten_ = now;
        heldBack = heldBack_;
        heldBack_ = 0;
    }
    // Written outside the lock: a terminal that does not take the line (paused output) holds up
    // only this caller, while the others go on counting.
    std::string text(line);
    if (heldBack > 0) text += "（此前另有 " + std::to_string(heldBack) + " 条同类记录未写出）";
    VEQDebug::log(text);
}

} // namespace veq
