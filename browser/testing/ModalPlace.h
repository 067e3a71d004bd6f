// Where a modal dialog appears as the user sees it: shows it, waits until the window
// manager has placed it, reads its place and closes it.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QRect>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <functional>

namespace vesp::browser::testing {

// show opens the dialog modally and returns once it closed; the client area of the first
// modal widget of type D, or an invalid rectangle when none came within a minute.
template <class D>
QRect PlaceOfModal(const std::function<void()>& show) {
  QRect seen, last;
  QElapsedTimer waited;
  waited.start();
  QTimer look;
  look.setInterval(50);
  QObject::connect(&look, &QTimer::timeout, [&] {
    auto* d = qobject_cast<D*>(QApplication::activeModalWidget());
    if (!d) {
      if (waited.elapsed() > 60000) look.stop();
      return;
    }
    // Shown, placed where the window manager put it (framed, or after a while where the
    // frame is not reported), and at the same place twice in a row: a busy machine
    // delivers the manager's moves late. The client area's centre stands for the frame's:
    // the frame's extents are not always known to the program.
    const QRect place = d->geometry();
    const bool shown = d->isVisible() && d->windowHandle() && d->windowHandle()->isExposed();
    const bool framed = d->frameGeometry().top() < place.top() ||
                        QGuiApplication::platformName() != QStringLiteral("xcb") ||
                        waited.elapsed() > 5000;
    const bool ready = shown && framed && place == last;
    last = place;
    if (!ready && waited.elapsed() < 30000) return;
    seen = place;
    look.stop();
    d->done(0);
  });
  look.start();
  show();
  return seen;
}

}  // namespace vesp::browser::testing
