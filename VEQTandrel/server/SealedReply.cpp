#include "VEQTandrel/server/SealedReply.h"

#include "VEQTandrel/core/Base64.h"
#include "VEQTandrel/core/VEQ.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/core/VEQFrame.h"
#include "VEQTandrel/core/VEQSessionCipher.h"

#include <cstdint>
#include <span>

namespace veq {

namespace SealedReply {

namespace {

constexpr std::size_t kHeaderBytes = static_cast<std::size_t>(VEQ::frameHeaderBytes);
// Where the JSON starts in the frame buffer: after the frame header and the box's nonce.
constexpr std::size_t kJsonStart = kHeaderBytes + VEQSessionCipher::kNonceBytes;
// The longest JSON whose sealed frame keeps within the protocol's limit.
constexpr std::size_t kMaxJsonBytes = static_cast<std::size_t>(VEQ::maxFrameBytes) -
                                      static_cast<std::size_t>(VEQ::frameLengthExtra) -
                                      VEQSessionCipher::kOverheadBytes;

// The frame's length field for `json` bytes of JSON: its payload (the sealed box) and 3.
std::size_t frameLengthFor(std::size_t json) {
    return json + VEQSessionCipher::kOverheadBytes + static_cast<std::size_t>(VEQ::frameLengthExtra);
}

// Writes the response's JSON after the buffer's first kJsonStart bytes; false (and the buffer holds
// a prefix of it) when it is longer than a frame may carry, with its whole length in `length`.
bool writeJson(const VEQResponse& response, std::string& buffer, std::size_t& length) {
    buffer.resize(kJsonStart);
    length = 0;
    bool fits = true;
    response.writeJSON([&](std::string_view piece) {
        length += piece.size();
        if (!fits) return;
        if (length > kMaxJsonBytes) {
            fits = false;
            return;
        }
        buffer.append(piece);
    });
    return fits;
}

} // namespace

veq::Result<std::string> write(const VEQResponse& response, VEQSessionCipher& cipher, LinePool* pool) {
    thread_local std::string buffer;
    struct LetGoWhenLarge {
        ~LetGoWhenLarge() {
            if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
        }
    } letGo;

    std::size_t json = 0;
    if (!writeJson(response, buffer, json)) {
        // Tell the phone which request failed rather than leaving it waiting for an answer.
        const auto error = VEQError::frameTooLarge(static_cast<std::int64_t>(frameLengthFor(json)));
        VEQDebug::log("发送响应失败: " + error.description());
        writeJson(VEQResponse::failure(response.id, error.code(), error.description()), buffer, json);
    }
    buffer.append(VEQSessionCipher::kTagBytes, '\0');
    auto bytes = std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size());
    if (auto sealed = cipher.sealInPlace(bytes.subspan(kHeaderBytes)); !sealed) return sealed.error();

    const auto length = static_cast<std::uint32_t>(frameLengthFor(json));
    const VEQFrame header(VEQ::frameBinary, {});
    bytes[0] = static_cast<std::uint8_t>(length >> 24);
    bytes[1] = static_cast<std::uint8_t>(length >> 16);
    bytes[2] = static_cast<std::uint8_t>(length >> 8);
    bytes[3] = static_cast<std::uint8_t>(length);
    bytes[4] = header.version;
    bytes[5] = header.type;
    bytes[6] = header.flags;

    // A kept line is grown only when a longer line than it held is needed; otherwise no byte is
    // written twice.
    const std::size_t text = Base64::encodedSize(bytes.size());
    std::string line = pool && text + 1 >= LinePool::kMinKeptBytes ? pool->take() : std::string();
    line.resize(text + 1);
    Base64::encodeInto(bytes, line.data());
    line[text] = '\n';
    return line;
}

} // namespace SealedReply

} // namespace veq
