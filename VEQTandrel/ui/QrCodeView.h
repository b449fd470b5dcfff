#pragma once

#include <QImage>
#include <QWidget>

namespace veq {

// Shows a QR image as large as fits, keeping its aspect ratio, each module scaled without smoothing
// so its edges stay sharp for a camera.
class QrCodeView final : public QWidget {
public:
    explicit QrCodeView(QWidget* parent = nullptr);

    // A null image clears the view.
    void setImage(QImage image);
    const QImage& image() const { return image_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};

} // namespace veq
