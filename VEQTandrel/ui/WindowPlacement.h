#pragma once

class QWidget;

namespace veq {

namespace WindowPlacement {

// Moves a top-level window to the middle of the screen's free area (the primary screen when it is
// not on one yet).
void centreOnScreen(QWidget& window);

} // namespace WindowPlacement

} // namespace veq
