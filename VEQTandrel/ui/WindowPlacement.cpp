/*
 * Positions and raises top-level widgets, keeping no state between calls.
 */
#include "VEQTandrel/ui/WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace veq {

namespace WindowPlacement {

void centreOnScreen(QWidget& window) {
    const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const auto area = screen->availableGeometry();
    // Centre minus half-size gives the top-left corner: 800x600 in 1920x1080 at the origin lands
    // at (959-399, 539-299) = (560, 240).
    window.move(area.center() - window.rect().center());
}

void bringForward(QWidget& window) {
    // show() alone would leave the window minimised.
    if (window.isMinimized()) window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

} // namespace WindowPlacement

} // namespace veq
