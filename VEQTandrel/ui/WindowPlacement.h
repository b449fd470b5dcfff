#pragma once

class QWidget;

namespace veq {

namespace WindowPlacement {

// Moves a top-level window to the middle of the screen's free area (the primary screen when it is
// not on one yet).
void centreOnScreen(QWidget& window);
// Shows a top-level window in front of the others and gives it the keyboard; a minimised one comes
// back in the state it had before (normal or maximised).
void bringForward(QWidget& window);

} // namespace WindowPlacement

} // namespace veq
