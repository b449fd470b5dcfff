#pragma once

#include <QString>
#include <QWidget>

namespace veq {

// One line of plain text that is shortened with "…" where it does not fit; never rendered as markup.
class ElidedLabel final : public QWidget {
public:
    ElidedLabel(QString text, Qt::TextElideMode mode, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    // The text as it is drawn at the current width.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    Qt::TextElideMode mode_;
};

} // namespace veq
