/*
 * Feeds mouse moves, button presses and releases, and key presses and releases to the platform
 * input hooks as plain records. Mouse records carry the global position, the watched widget and
 * the held buttons; key records carry the native scan code and the key state. Every event, these
 * and all others, is then passed on unchanged.
 */
#include "browser/ui/mainwindow/InputEntropyFilter.h"

#include <QKeyEvent>
#include <QMouseEvent>

#include "platform/input_hooks.h"

namespace vesp::browser {

bool InputEntropyFilter::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      const QPoint at = mouse->globalPosition().toPoint();
      platform::MouseInputEvent fed;
      fed.x = at.x();
      fed.y = at.y();
      fed.window =
          watched->isWidgetType() ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(watched)) : 0;
      fed.extraInfo = static_cast<uint32_t>(mouse->buttons());
      platform::FeedMouseEvent(fed);
      break;
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      const auto* key = static_cast<QKeyEvent*>(event);
      platform::KeyInputEvent fed;
      fed.scanCode = key->nativeScanCode();
      fed.released = event->type() == QEvent::KeyRelease;
      // wasDown is true for auto-repeats and for every release.
      fed.wasDown = key->isAutoRepeat() || fed.released;
      fed.altHeld = (key->modifiers() & Qt::AltModifier) != 0;
      platform::FeedKeyEvent(fed);
      break;
    }
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace vesp::browser
