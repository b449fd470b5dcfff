#include "VEQTandrel/core/VEQResponse.h"

#include "VEQTandrel/core/VEQJson.h"

#include <boost/json/object.hpp>

namespace veq {

VEQResponse VEQResponse::success(std::int64_t id, boost::json::value data) {
    return {id, true, std::move(data), std::nullopt, std::nullopt};
}

VEQResponse VEQResponse::failure(std::int64_t id, std::string code, std::string message) {
    return {id, false, std::nullopt, std::move(code), std::move(message)};
}

VEQResponse VEQResponse::failure(std::int64_t id, const VEQError& error) {
    return failure(id, error.code(), error.description());
}

std::string VEQResponse::toJSONData() const {
    boost::json::object object;
    object["id"] = id;
    object["ok"] = ok;
    if (ok) {
        object["data"] = data ? *data : boost::json::object{};
    } else {
        boost::json::object error;
        error["code"] = errorCode.value_or("UNKNOWN");
        error["msg"] = errorMessage.value_or("");
        object["error"] = std::move(error);
    }
    return VEQJson::serialize(object);
}

} // namespace veq
