#include "VEQTandrel/ui/Alert.h"

#include <QLabel>
#include <QMessageBox>

namespace veq {

namespace Alert {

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
    box.exec();
}

} // namespace Alert

} // namespace veq
