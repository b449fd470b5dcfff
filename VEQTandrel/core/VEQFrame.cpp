/*
 * Gives a frame's payload as text, checking the UTF-8 before copying it.
 */
#include "VEQTandrel/core/VEQFrame.h"

#include "VEQTandrel/core/Utf8.h"

namespace veq {

std::optional<std::string> VEQFrame::text() const {
    const auto view = veq::textOf(payload);
    if (!veq::isValidUtf8(view)) return std::nullopt;
    return std::string(view);
}

} // namespace veq
