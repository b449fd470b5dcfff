#include "VEQTandrel/ui/Alert.h"

#include <QLabel>
#include <QMessageBox>

namespace veq {

namespace Alert {

namespace {

constexpr int kMinimumTextWidth = 340;

} // namespace

void makePlain(QMessageBox& box) {
    box.setTextFormat(Qt::PlainText);
    // The informative text has a label of its own that setTextFormat() leaves to guess the format.
    for (auto* label : box.findChildren<QLabel*>())
        label->setTextFormat(Qt::PlainText);
}

void run(QWidget* parent, const QString& message, const QString& informative) {
    QMessageBox box(parent);
    box.setWindowTitle(QString::fromUtf8(kWindowTitle));
    box.setIcon(QMessageBox::Warning);
    box.setText(message);
    box.setInformativeText(informative);
    box.setStandardButtons(QMessageBox::Ok);
    makePlain(box);
    // Wide enough that an error code and its detail read on one line.
    for (auto* label : box.findChildren<QLabel*>())
        if (!label->text().isEmpty()) label->setMinimumWidth(kMinimumTextWidth);
    box.exec();
}

} // namespace Alert

} // namespace veq
