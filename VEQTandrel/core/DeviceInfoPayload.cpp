/*
 * Turns the device's details into one JSON object, copying the adapter objects into an array in
 * the order they are held.
 */
#include "VEQTandrel/core/DeviceInfoPayload.h"

#include <boost/json/array.hpp>

namespace veq {

boost::json::object DeviceInfoPayload::toDict() const {
    boost::json::array list;
    for (const auto& adapter : adapters)
        list.emplace_back(adapter);
    return {{"device_id", deviceId}, {"name", name},   {"model", model},
            {"version", version},    {"clock", clock}, {"adapters", std::move(list)}};
}

} // namespace veq
