/*
 * Reads the QR codes in a QImage with zbar, so that tests can compare a drawn code with the text
 * it should hold. The image becomes tightly packed 8-bit grey, goes through a scanner limited to
 * QR codes, and each symbol found is copied out as a string. Smart pointers own the zbar objects,
 * so both are released on either return.
 */
#include "QrDecoder.h"

#include <zbar.h>

#include <memory>

namespace veq {

namespace veqtest {

// In C++ the library declares its C interface inside this namespace.
using namespace zbar;

namespace {

// zbar handles are opaque C objects that must go back through the library's own destroy functions,
// not through delete.
struct ScannerDeleter {
    void operator()(zbar_image_scanner_t* scanner) const { zbar_image_scanner_destroy(scanner); }
};
struct ImageDeleter {
    void operator()(zbar_image_t* image) const { zbar_image_destroy(image); }
};

} // namespace

std::vector<std::string> decodeQrCodes(const QImage& image) {
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    // zbar wants rows without padding.
    std::vector<unsigned char> pixels;
    pixels.reserve(static_cast<std::size_t>(grey.width()) * static_cast<std::size_t>(grey.height()));
    // QImage pads each row to a multiple of 4 bytes: at width 29 a row takes 32, of which only the
    // first 29 are copied.
    for (int y = 0; y < grey.height(); ++y)
        pixels.insert(pixels.end(), grey.constScanLine(y), grey.constScanLine(y) + grey.width());

    std::unique_ptr<zbar_image_scanner_t, ScannerDeleter> scanner(zbar_image_scanner_create());
    // ZBAR_NONE addresses all symbologies at once, so this has to come before QR is enabled;
    // afterwards it would switch QR off again.
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    // The bytes as encoded, not zbar's guess at their character set.
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
    std::unique_ptr<zbar_image_t, ImageDeleter> zimage(zbar_image_create());
    zbar_image_set_format(zimage.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(zimage.get(), static_cast<unsigned>(grey.width()), static_cast<unsigned>(grey.height()));
    // zbar neither copies the pixels nor frees them, as no cleanup handler is given. The vector is
    // declared before the image, so it is destroyed after it.
    zbar_image_set_data(zimage.get(), pixels.data(), pixels.size(), nullptr);

    std::vector<std::string> texts;
    // Zero means no symbol and a negative number an error; both give an empty list.
    if (zbar_scan_image(scanner.get(), zimage.get()) <= 0) return texts;
    // Symbols belong to the image, so their bytes are copied while it is alive, with an explicit
    // length that keeps embedded zero bytes.
    for (const auto* symbol = zbar_image_first_symbol(zimage.get()); symbol; symbol = zbar_symbol_next(symbol))
        texts.emplace_back(zbar_symbol_get_data(symbol), zbar_symbol_get_data_length(symbol));
    return texts;
}

} // namespace veqtest

} // namespace veq
