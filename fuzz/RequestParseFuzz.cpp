// Arbitrary bytes as a decrypted request: parsing must end in a request or badParams, and a parsed
// request's params must serialise back through a response.
#include "VEQTandrel/core/VEQRequest.h"
#include "VEQTandrel/core/VEQResponse.h"

#include <cstdlib>
#include <string_view>

using namespace veq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto request = VEQRequest::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (request.ok()) {
        if (request->method.empty()) std::abort();
        (void)VEQResponse::success(request->id, request->params).toJSONData();
    } else if (request.error().kind() != VEQError::Kind::badParams) {
        std::abort();
    }
    return 0;
}
