/*
 * Derives fonts and text colours from those the application, the system and the widget already
 * use, so the windows follow the user's theme. Nothing is cached: a colour taken earlier keeps its
 * old value when the palette changes.
 */
#include "VEQTandrel/ui/Appearance.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QWidget>

namespace veq {

namespace Appearance {

namespace {

QColor fadedText(const QWidget& widget, double opacity) {
    auto color = widget.palette().color(QPalette::WindowText);
    // Replaces the alpha instead of multiplying it: text already at 0.6 that is faded to 0.45 ends
    // at 0.45.
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

} // namespace

QFont font(int pixels, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

QFont monospaceFont(int pixels) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixels);
    font.setWeight(QFont::Normal);
    return font;
}

QColor secondaryTextColor(const QWidget& widget) { return fadedText(widget, 0.6); }

QColor tertiaryTextColor(const QWidget& widget) { return fadedText(widget, 0.45); }

void setTextColor(QWidget& widget, const QColor& color) {
    auto palette = widget.palette();
    // Labels draw with WindowText and buttons with ButtonText, so setting these roles together
    // lets one call serve both.
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget.setPalette(palette);
}

} // namespace Appearance

} // namespace veq
