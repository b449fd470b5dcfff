/*
 * Turns an adapter's id, name and health into a JSON object, with its capabilities as an array of
 * strings.
 */
#include "VEQTandrel/core/AdapterDescriptor.h"

#include <boost/json/array.hpp>

namespace veq {

boost::json::object AdapterDescriptor::toDict() const {
    boost::json::array caps;
    for (const auto& capability : capabilities)
        caps.emplace_back(capability);
    return {{"id", id}, {"name", name}, {"health", health}, {"capabilities", std::move(caps)}};
}

} // namespace veq
