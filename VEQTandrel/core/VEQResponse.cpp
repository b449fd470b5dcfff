/*
 * Builds success and failure answers and writes them as compact JSON through a sink. The string
 * form collects the pieces of the streaming form, so the two cannot drift apart.
 */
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
    std::string out;
    writeJSON([&out](std::string_view piece) { out.append(piece); });
    return out;
}

void VEQResponse::writeJSON(const VEQJson::TextSink& sink) const {
    // The members in the order an object built as {"id","ok",...} serialises them.
    sink(R"({"id":)");
    sink(std::to_string(id));
    if (ok) {
        sink(R"(,"ok":true,"data":)");
        if (data) {
            VEQJson::serializeTo(*data, sink);
        } else {
            // Absent data still yields an object: id 7 gives {"id":7,"ok":true,"data":{}}.
            sink("{}");
        }
    } else {
        sink(R"(,"ok":false,"error":)");
        // Going through the serializer escapes quotes in the message. The fallbacks cover a
        // failure built without the factories.
        VEQJson::serializeTo(
            boost::json::object{{"code", errorCode.value_or("UNKNOWN")}, {"msg", errorMessage.value_or("")}}, sink);
    }
    sink("}");
}

} // namespace veq
