#include "VEQTandrel/ui/Alert.h"

#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/ui/UiText.h"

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

void startFailed(const std::string& reason, const QString& hint) {
    VEQDebug::log("启动失败: " + reason);
    auto informative = UiText::fromUtf8(reason);
    if (!hint.isEmpty()) informative += QStringLiteral("\n\n") + hint;
    run(nullptr, QString::fromUtf8("Morvane启动失败"), informative);
}

} // namespace Alert

} // namespace veq
