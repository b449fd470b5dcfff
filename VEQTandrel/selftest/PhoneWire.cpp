/*
 * Converts between frames and lines of text: the sending side lays out the header bytes itself,
 * while the receiving side relies on the shared Base64 and frame decoders and yields nothing when
 * either finds nothing usable.
 */
#include "VEQTandrel/selftest/PhoneWire.h"

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQFrameCodec.h"
#include "VEQTandrel/core/VEQJson.h"

namespace veq {

namespace PhoneWire {

std::string frameLine(std::uint8_t type, veq::ByteView payload) {
    // The 3 counts version, type and flags but not the length field itself. A 5-byte payload gives
    // length 8, so the header starts 0, 0, 0, 8 and the frame takes 12 bytes, or 16 Base64
    // characters before the line feed.
    const auto length = static_cast<std::uint32_t>(payload.size() + 3);
    veq::Bytes bytes{static_cast<std::uint8_t>((length >> 24) & 0xFF),
                     static_cast<std::uint8_t>((length >> 16) & 0xFF),
                     static_cast<std::uint8_t>((length >> 8) & 0xFF),
                     static_cast<std::uint8_t>(length & 0xFF),
                     1,
                     type,
                     0};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return Base64::encode(bytes) + "\n";
}

std::optional<std::string> jsonFrameLine(const boost::json::object& object, std::uint8_t type) {
    const auto text = VEQJson::serialize(object);
    if (text.empty()) return std::nullopt;
    return frameLine(type, veq::bytesOf(text));
}

std::optional<VEQFrame> firstFrame(std::string_view line) {
    const auto bytes = Base64::decode(line);
    if (!bytes) return std::nullopt;
    auto frames = VEQFrameCodec::decode(*bytes);
    if (frames.empty()) return std::nullopt;
    return std::move(frames.front());
}

std::optional<boost::json::object> jsonPayload(const std::optional<VEQFrame>& frame, std::uint8_t type) {
    // The type is compared before parsing, so a sealed frame arriving during the handshake is not
    // read as JSON.
    if (!frame || frame->type != type) return std::nullopt;
    return VEQJson::parseObject(veq::textOf(frame->payload));
}

} // namespace PhoneWire

} // namespace veq
