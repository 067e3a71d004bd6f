// Where a dialog appears once shown: over the middle of a given point (the main window's
// centre for message boxes) or of its screen, always inside the screen's free area.
#pragma once

#include <QPoint>

class QWidget;

namespace vesp::browser {

// Moves a shown top-level window so that its frame is centred on centre, kept inside the
// available area of the window's screen.
void MoveFrameCentreTo(QWidget* window, const QPoint& centre);
// The same with the centre of the window's screen (the primary screen when it has none).
void CentreOnScreen(QWidget* window);

}  // namespace vesp::browser
