#include "VEQTandrel/core/VEQFrame.h"

#include "VEQTandrel/core/Utf8.h"

std::optional<std::string> VEQFrame::text() const {
    const auto view = veq::textOf(payload);
    if (!veq::isValidUtf8(view)) return std::nullopt;
    return std::string(view);
}
