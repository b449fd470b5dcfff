#pragma once

#include "VEQTandrel/core/Result.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace veq {

// A decrypted request.
struct VEQRequest {
    std::int64_t id = 0;
    std::string method;
    boost::json::object params;

    // Fails with badParams "request 不是 JSON 对象" or "缺少 method"; id and params never fail.
    static veq::Result<VEQRequest> parse(std::string_view json);
};

} // namespace veq
