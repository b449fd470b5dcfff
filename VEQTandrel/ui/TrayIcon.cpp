#include "VEQTandrel/ui/TrayIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace veq {

namespace TrayIcon {

namespace {

// Drawn on a 24-unit grid and scaled to the pixmap's size.
QPixmap drawn(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 24.0, size / 24.0);
    // A mid blue reads on light and dark panels alike.
    const QColor ink(0x2f, 0x80, 0xed);
    QPen pen(ink, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The mast and its tip.
    painter.drawLine(QPointF(12, 11), QPointF(12, 21));
    painter.setBrush(ink);
    painter.drawEllipse(QPointF(12, 9), 2.0, 2.0);
    painter.setBrush(Qt::NoBrush);
    // Two waves on each side, centred on the tip.
    for (const double radius : {5.0, 9.0}) {
        const QRectF circle(12 - radius, 9 - radius, 2 * radius, 2 * radius);
        painter.drawArc(circle, 135 * 16, 90 * 16);
        painter.drawArc(circle, -45 * 16, 90 * 16);
    }
    return pixmap;
}

} // namespace

QIcon make() {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(drawn(size));
    return icon;
}

} // namespace TrayIcon

} // namespace veq
