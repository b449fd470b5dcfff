/*
 * Draws one line of text, shortened afresh at each paint from the current width and font, so a
 * resize needs no stored state.
 */
#include "VEQTandrel/ui/ElidedLabel.h"

#include <QFontMetrics>
#include <QPainter>

namespace veq {

ElidedLabel::ElidedLabel(QString text, Qt::TextElideMode mode, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), mode_(mode) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QString ElidedLabel::shownText() const { return fontMetrics().elidedText(text_, mode_, width()); }

QSize ElidedLabel::sizeHint() const { return {fontMetrics().horizontalAdvance(text_), fontMetrics().height()}; }

// A minimum width of zero lets a layout squeeze the label below its full text, which is what makes
// shortening happen; sizeHint() still asks for the whole line.
QSize ElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}

} // namespace veq
