#include "VEQTandrel/ui/UiText.h"

#include <QByteArray>

namespace veq {

namespace UiText {

QString fromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString menuTitle(std::string_view text) { return fromUtf8(text).replace(QStringLiteral("&"), QStringLiteral("&&")); }

} // namespace UiText

} // namespace veq
