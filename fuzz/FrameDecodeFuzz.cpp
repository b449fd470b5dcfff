// Arbitrary bytes through both decoders: the byte form directly and the line form. Every decoded
// frame must re-encode to exactly the bytes it came from when it fits the encoder's limit.
#include "VEQTandrel/core/VEQFrameCodec.h"

#include <cstdlib>
#include <string_view>

using namespace veq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const veq::ByteView bytes(data, size);
    std::size_t offset = 0;
    for (const auto& frame : VEQFrameCodec::decode(bytes)) {
        const auto encoded = VEQFrameCodec::encode(frame);
        if (!encoded.ok()) {
            offset += frame.payload.size() + 7;
            continue;
        }
        if (offset + encoded->size() > size || !std::equal(encoded->begin(), encoded->end(), data + offset))
            std::abort();
        offset += encoded->size();
    }
    (void)VEQFrameCodec::decodeBase64(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
