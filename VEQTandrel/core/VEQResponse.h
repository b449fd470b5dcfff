#pragma once

#include "VEQTandrel/core/Result.h"
#include "VEQTandrel/core/VEQJson.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace veq {

// The answer to a request.
struct VEQResponse {
    std::int64_t id = 0;
    bool ok = false;
    std::optional<boost::json::value> data;
    std::optional<std::string> errorCode;
    std::optional<std::string> errorMessage;

    static VEQResponse success(std::int64_t id, boost::json::value data);
    static VEQResponse failure(std::int64_t id, std::string code, std::string message);
    static VEQResponse failure(std::int64_t id, const VEQError& error);

    // Compact JSON: {"id","ok","data"} or {"id","ok","error":{"code","msg"}}.
    std::string toJSONData() const;
    // The same text, piece by piece (see VEQJson::serializeTo); the data is not copied.
    void writeJSON(const VEQJson::TextSink& sink) const;
};

} // namespace veq
