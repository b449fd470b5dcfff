/*
 * Converts frames to bytes or Base64 and back. Encoding refuses an oversized frame before writing
 * anything, while decoding walks the buffer with an offset that decodeNext advances one frame at a
 * time. Both Base64 functions wrap the byte versions.
 */
#include "VEQTandrel/core/VEQFrameCodec.h"

#include "VEQTandrel/core/Base64.h"

namespace veq {

namespace VEQFrameCodec {

veq::Result<veq::Bytes> encode(const VEQFrame& frame) {
    // A 5-byte payload gives length 8 and 12 bytes in all, since the length field does not count
    // itself.
    const std::int64_t length = static_cast<std::int64_t>(frame.payload.size()) + VEQ::frameLengthExtra;
    if (length > VEQ::maxFrameBytes) return VEQError::frameTooLarge(length);
    const auto l = static_cast<std::uint32_t>(length);
    veq::Bytes out;
    out.reserve(frame.payload.size() + VEQ::frameHeaderBytes);
    out.push_back(static_cast<std::uint8_t>(l >> 24));
    out.push_back(static_cast<std::uint8_t>(l >> 16));
    out.push_back(static_cast<std::uint8_t>(l >> 8));
    out.push_back(static_cast<std::uint8_t>(l));
    out.push_back(frame.version);
    out.push_back(frame.type);
    out.push_back(frame.flags);
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    return out;
}

veq::Result<std::string> encodeBase64(const VEQFrame& frame) {
    auto bytes = encode(frame);
    if (!bytes) return bytes.error();
    return Base64::encode(*bytes);
}

std::optional<VEQFrame> decodeNext(veq::ByteView bytes, std::size_t& offset) {
    const std::size_t n = bytes.size();
    // Every comparison is written as "what remains" so no sum can overflow, whatever L says.
    if (offset > n || n - offset < static_cast<std::size_t>(VEQ::frameHeaderBytes)) return std::nullopt;
    // Each byte is widened to unsigned 32 bits before shifting, as a high byte shifted by 24 would
    // not fit a signed int.
    const std::uint32_t l = (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
                            (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
    // A length below 3 would put payloadEnd before payloadStart. The subtraction cannot wrap,
    // because at least 7 bytes remain here.
    if (l < VEQ::frameLengthExtra || std::uint64_t{l} > n - offset - 4) return std::nullopt;
    const auto payloadStart = bytes.begin() + static_cast<std::ptrdiff_t>(offset + VEQ::frameHeaderBytes);
    const auto payloadEnd = bytes.begin() + static_cast<std::ptrdiff_t>(offset + 4 + l);
    VEQFrame frame(bytes[offset + 4], bytes[offset + 5], bytes[offset + 6], veq::Bytes(payloadStart, payloadEnd));
    // With length 8 the offset moves by 12, to where the next frame's length field would start.
    offset += 4 + std::size_t{l};
    return frame;
}

std::vector<VEQFrame> decode(veq::ByteView bytes) {
    std::vector<VEQFrame> frames;
    std::size_t offset = 0;
    // Ends because each decoded frame moves the offset by at least 7.
    while (auto frame = decodeNext(bytes, offset))
        frames.push_back(std::move(*frame));
    return frames;
}

std::vector<VEQFrame> decodeBase64(std::string_view text) {
    const auto bytes = Base64::decode(text);
    if (!bytes) return {};
    return decode(*bytes);
}

} // namespace VEQFrameCodec

} // namespace veq
