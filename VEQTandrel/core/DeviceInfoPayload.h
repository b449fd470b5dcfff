/*
 * Gathers the device's details and adapter list until toDict() turns them into JSON.
 */
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace veq {

// The `device.info` result.
struct DeviceInfoPayload {
    std::string deviceId;
    std::string name;
    std::string model;
    std::string version;
    std::int64_t clock = 0;
    // Already JSON, so toDict() needs no adapter type.
    std::vector<boost::json::object> adapters;

    boost::json::object toDict() const;
};

} // namespace veq
