#pragma once

#include <QColor>
#include <QFont>

class QWidget;

namespace veq {

// The fonts and colours of the windows. Sizes are pixels, so the fixed frames hold their text on any
// screen resolution setting.
namespace Appearance {

// The application's font at the given pixel size and weight.
QFont font(int pixels, QFont::Weight weight = QFont::Normal);
// The system's fixed-width font at the given pixel size, for machine text.
QFont monospaceFont(int pixels);

// Text that matters less than the label text around it, and text that matters least.
QColor secondaryTextColor(const QWidget& widget);
QColor tertiaryTextColor(const QWidget& widget);
// Sets the colour a label or button draws its text in.
void setTextColor(QWidget& widget, const QColor& color);

} // namespace Appearance

} // namespace veq
