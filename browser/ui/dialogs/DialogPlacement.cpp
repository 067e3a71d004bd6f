/*
 * Positions top-level windows from their frame size, taken as the larger of frame and client size,
 * by handing it with the wanted centre to PlaceInside over the available area of the window's
 * screen, or of the primary screen when the window has none.
 */
#include "browser/ui/dialogs/DialogPlacement.h"

#include "browser/model/desktop/WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace vesp::browser {
namespace {

const QScreen* ScreenOf(const QWidget* window) {
  if (const QScreen* s = window->screen()) return s;
  return QGuiApplication::primaryScreen();
}

}  // namespace

void MoveFrameCentreTo(QWidget* window, const QPoint& centre) {
  // Before the window manager framed the window its frame is its client area alone.
  const QSize size = window->frameGeometry().size().expandedTo(window->size());
  const QScreen* screen = ScreenOf(window);
  // With no screen at all the window is only centred on the point, not kept inside any area.
  if (!screen) {
    QRect r(QPoint(0, 0), size);
    r.moveCenter(centre);
    window->move(r.topLeft());
    return;
  }
  window->move(PlaceInside(size, centre, screen->availableGeometry()).topLeft());
}

void CentreOnScreen(QWidget* window) {
  if (const QScreen* screen = ScreenOf(window)) {
    MoveFrameCentreTo(window, screen->availableGeometry().center());
  }
}

}  // namespace vesp::browser
