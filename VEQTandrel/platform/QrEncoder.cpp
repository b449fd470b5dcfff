#include "VEQTandrel/platform/QrEncoder.h"

#include "VEQTandrel/platform/OwnedHandle.h"

#include <qrencode.h>

namespace veq {

namespace platform {

namespace QrEncoder {

std::optional<QrMatrix> encode(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kMaxBytes) return std::nullopt;
    // Byte mode keeps the text exactly as given; the other modes would reinterpret it.
    Owned<QRcode, QRcode_free> code(QRcode_encodeData(
        static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()), 0, QR_ECLEVEL_M));
    if (!code || code->width <= 0) return std::nullopt;
    QrMatrix matrix;
    matrix.size = code->width;
    const auto count = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
    matrix.dark.resize(count);
    // Bit 0 of each module byte is its colour; the other bits describe what the module is part of.
    for (std::size_t i = 0; i < count; ++i)
        matrix.dark[i] = (code->data[i] & 1U) != 0;
    return matrix;
}

} // namespace QrEncoder

} // namespace platform

} // namespace veq
