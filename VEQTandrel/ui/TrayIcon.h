#pragma once

#include <QIcon>

namespace veq {

// The tray icon: a small antenna sending waves to both sides, drawn here so it needs no icon theme.
namespace TrayIcon {

QIcon make();

} // namespace TrayIcon

} // namespace veq
