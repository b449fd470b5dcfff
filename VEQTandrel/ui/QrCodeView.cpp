/*
 * Keeps one image and paints it centred in the widget; setting another schedules a repaint.
 */
#include "VEQTandrel/ui/QrCodeView.h"

#include <QPainter>

#include <algorithm>

namespace veq {

QrCodeView::QrCodeView(QWidget* parent) : QWidget(parent) {}

void QrCodeView::setImage(QImage image) {
    image_ = std::move(image);
    update();
}

void QrCodeView::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    const auto fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
    // Halves the spare space: a 290 x 290 image in a 300 x 260 view is drawn 260 x 260 at (20, 0).
    const QRect target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
                       fitted.height());
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(target, image_);
}

} // namespace veq
