#include "VEQTandrel/ui/UiText.h"

#include <QByteArray>
#include <QTextBoundaryFinder>

namespace veq {

namespace UiText {

QString fromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString menuTitle(std::string_view text) { return fromUtf8(text).replace(QStringLiteral("&"), QStringLiteral("&&")); }

std::string breakableAnywhere(std::string_view text) {
    const auto whole = fromUtf8(text);
    QString out;
    out.reserve(whole.size() * 2);
    // Between user-perceived characters only, so an emoji sequence or an accented letter stays whole.
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, whole);
    qsizetype start = 0;
    for (auto end = characters.toNextBoundary(); end > 0; end = characters.toNextBoundary()) {
        if (start > 0) out += QChar(0x200B);
        out += whole.mid(start, end - start);
        start = end;
    }
    return out.toStdString();
}

} // namespace UiText

} // namespace veq
