/*
 * Turns JSON text into a request, refusing anything but an object with a usable method.
 */
#include "VEQTandrel/core/VEQRequest.h"

#include "VEQTandrel/core/VEQJson.h"

namespace veq {

veq::Result<VEQRequest> VEQRequest::parse(std::string_view json) {
    auto object = VEQJson::parseObject(json);
    if (!object) return VEQError::badParams("request 不是 JSON 对象");
    VEQRequest request;
    if (auto method = VEQJson::stringMember(*object, "method")) request.method = std::string(*method);
    // Catches a missing, non-string or empty method alike.
    if (request.method.empty()) return VEQError::badParams("缺少 method");
    // An id of 7.0 gives 7, while 7.5 or "7" gives 0.
    if (const auto* id = object->if_contains("id")) request.id = VEQJson::wholeNumber(*id).value_or(0);
    if (auto* params = object->if_contains("params"); params && params->is_object())
        request.params = std::move(params->get_object());
    return request;
}

} // namespace veq
