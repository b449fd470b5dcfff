/*
 * Checks the QR image from text to pixels. The encoder makes a module matrix, makeQRImage() draws
 * it with a quiet zone, and QrCodeView scales it into its frame. Reading the result back with an
 * independent decoder shows that it scans, while direct pixel checks cover what a tolerant decoder
 * would forgive, such as a narrow margin or blurred edges.
 */
#include "VEQTandrel/platform/QrEncoder.h"
#include "VEQTandrel/ui/PairingWindowController.h"
#include "VEQTandrel/ui/QrCodeView.h"

#include "QrDecoder.h"
#include "UiTestSupport.h"

#include <QWidget>
#include <gtest/gtest.h>

namespace veq {

namespace {

using veqtest::decodeQrCodes;

const std::string kPairString =
    "veq://pair?d=E5851ED2-518E-498D-ACB5-10615A9640C3&ek=BFU7eOlPTJLbcIwX4RqGx7hyRVOLCpqriEUZRXBmEvhNuISE7NlizLJPe"
    "eyjJrM3UPOh7m10777HCy2dNlQsrVQ=&sk=BDM6vq1vu8LZfSzLCUx2FZgaEYleCTbu2Y+HJHoRjT0kPdjRQxXFFRy30bchKrJGEic94+xd7P01"
    "eKeqR+IJB18=&n=vd3tZghdiF3TAkn2ZNS0Ag==&t=1797554745";

class QrCodeTest : public veqtest::WidgetTest {};

TEST_F(QrCodeTest, TheImageReadsBackAsExactlyTheTextGiven) {
    const std::string cases[] = {
        kPairString,
        "用 iPhone 上的「Morvane」扫这个码",                              // multi-byte UTF-8 stays bytes
        "a",                                                              // the smallest code
        std::string(platform::QrEncoder::kMaxBytes, 'x'),                 // the largest
        "lower case letters and % and spaces, which no other mode keeps", // byte mode, not alphanumeric
    };
    for (const auto& text : cases) {
        // Cuts the trace to 40 bytes, as the largest case would flood a failure message; a shorter
        // text such as "a" is kept whole.
        SCOPED_TRACE(text.substr(0, 40));
        const auto image = PairingWindowController::makeQRImage(text);
        ASSERT_FALSE(image.isNull());
        // Comparing with a list of one also fails if the decoder finds no code or more than one.
        EXPECT_EQ(decodeQrCodes(image), std::vector<std::string>{text});
    }
}

TEST_F(QrCodeTest, LevelMAndAQuietZoneOfFourModules) {
    const auto matrix = platform::QrEncoder::encode(kPairString);
    ASSERT_TRUE(matrix);
    // The format information's two highest bits hold the level, M being 00, which the format mask
    // 101010000010010 turns into dark then light; they sit at the left edge of row 8.
    EXPECT_TRUE(matrix->isDark(0, 8));
    // The column is the first argument and the row the second, so this is the module to the right
    // of the one above.
    EXPECT_FALSE(matrix->isDark(1, 8));

    const auto image = PairingWindowController::makeQRImage(kPairString);
    const int modulePixels = PairingWindowController::kModulePixels;
    const int quiet = PairingWindowController::kQuietZoneModules * modulePixels;
    // The quiet zone counts on both sides: a matrix of 21 modules with a zone of 4 is 29 modules
    // wide, times the pixels per module.
    ASSERT_EQ(image.width(), (matrix->size + 2 * PairingWindowController::kQuietZoneModules) * modulePixels);
    ASSERT_EQ(image.height(), image.width());
    for (int i = 0; i < image.width(); ++i) {
        // These are the outermost and innermost lines of the zone on either side, each checked as
        // a row and as a column. The innermost ones would catch a zone that is a single pixel too
        // narrow.
        for (const int edge : {0, quiet - 1, image.width() - quiet, image.width() - 1}) {
            ASSERT_EQ(qGray(image.pixel(i, edge)), 255) << i << "," << edge;
            ASSERT_EQ(qGray(image.pixel(edge, i)), 255) << edge << "," << i;
        }
    }
    // The finder's corner module starts right inside the quiet zone, sharp-edged.
    EXPECT_EQ(qGray(image.pixel(quiet, quiet)), 0);
    // The opposite corner of the same module is fully black as well, so the module fills its
    // square up to the last pixel.
    EXPECT_EQ(qGray(image.pixel(quiet + modulePixels - 1, quiet + modulePixels - 1)), 0);
}

TEST_F(QrCodeTest, TextTooLongForAnyVersionGivesNoImage) {
    EXPECT_TRUE(PairingWindowController::makeQRImage(std::string(platform::QrEncoder::kMaxBytes + 1, 'x')).isNull());
    // Empty text also gives a null image, not a code that holds nothing.
    EXPECT_TRUE(PairingWindowController::makeQRImage("").isNull());
}

TEST_F(QrCodeTest, TheViewFittedIntoItsFrameStillScans) {
    QrCodeView view;
    // The same 260 by 260 frame that the pairing window gives its code.
    view.resize(260, 260);
    view.setImage(PairingWindowController::makeQRImage(kPairString));
    // grab() renders the widget into a pixmap without the window having to be shown.
    const auto shown = view.grab().toImage();
    EXPECT_EQ(decodeQrCodes(shown), std::vector<std::string>{kPairString});
    // Scaled without smoothing: only black and white pixels.
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) {
            const int grey = qGray(shown.pixel(x, y));
            // The window colour is allowed because the view may leave a border around the scaled
            // code. Smoothing would show up as in-between greys at the module edges.
            ASSERT_TRUE(grey == 0 || grey == 255 || shown.pixel(x, y) == view.palette().window().color().rgb())
                << x << "," << y << " " << grey;
        }
}

} // namespace

} // namespace veq
