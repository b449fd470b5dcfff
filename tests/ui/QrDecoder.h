#pragma once

#include <QImage>

#include <string>
#include <vector>

namespace veq {

namespace veqtest {

// The texts of every QR code zbar finds in the image, as the raw bytes they hold.
std::vector<std::string> decodeQrCodes(const QImage& image);

} // namespace veqtest

} // namespace veq
