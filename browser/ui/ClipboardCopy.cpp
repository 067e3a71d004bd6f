#include "browser/ui/ClipboardCopy.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vesp::browser {
namespace {

constexpr char kClockProperty[] = "_VESP_SELECTION_CLOCK";
constexpr int kClockWaitMs = 1000;

// Notices the clock property's notifications on their way to Qt, which takes its time
// stamp from every property notification of its windows; the filter only counts them.
class ClockEvents : public QAbstractNativeEventFilter {
 public:
  ClockEvents(xcb_window_t window, xcb_atom_t atom) : window_(window), atom_(atom) {}
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
    const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    if (notify->window == window_ && notify->atom == atom_) {
      ++seen;
      last = notify->time;
    }
    return false;
  }
  int seen = 0;
  xcb_timestamp_t last = 0;  // of the latest one, the server's clock for a real one

 private:
  xcb_window_t window_;
  xcb_atom_t atom_;
};

// Brings Qt's X11 time stamp in line with the server's clock through property
// notifications on one of the program's own windows.
class SelectionClock {
 public:
  SelectionClock(xcb_connection_t* connection, xcb_window_t window)
      : connection_(connection), window_(window) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection_, 0, sizeof(kClockProperty) - 1, kClockProperty);
    if (xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection_, cookie, nullptr)) {
      atom_ = reply->atom;
      std::free(reply);
    }
    events_ = std::make_unique<ClockEvents>(window_, atom_);
    QCoreApplication::instance()->installNativeEventFilter(events_.get());
  }
  ~SelectionClock() { QCoreApplication::instance()->removeNativeEventFilter(events_.get()); }
  SelectionClock(const SelectionClock&) = delete;
  SelectionClock& operator=(const SelectionClock&) = delete;

  bool Usable() const { return atom_ != XCB_ATOM_NONE; }

  // An empty append changes nothing but makes the server stamp a notification with its
  // own current time, the time-stamp source the X conventions name for this.
  bool CatchUp() {
    const int expected = events_->seen + 1;
    xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window_, atom_, XCB_ATOM_INTEGER, 8, 0,
                        nullptr);
    xcb_flush(connection_);
    return WaitFor(expected);
  }

  // Qt only ever moves its time forward (modulo 2^32). A time that ran ahead of the server
  // is brought round in three steps of a third of the cycle each, ending at the server's
  // time; each step lies ahead of the one before in Qt's reckoning.
  bool Rewind() {
    const int expected = events_->seen + 1;
    xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window_, atom_, XCB_ATOM_INTEGER, 8, 0,
                        nullptr);
    xcb_flush(connection_);
    if (!WaitFor(expected)) return false;
    const xcb_timestamp_t now = events_->last;
    for (const uint32_t step : {0x55555555u, 0xAAAAAAAAu, 0u}) SendStamp(now + step);
    xcb_flush(connection_);
    return WaitFor(expected + 3) && CatchUp();
  }

 private:
  void SendStamp(xcb_timestamp_t time) {
    xcb_property_notify_event_t notify{};
    notify.response_type = XCB_PROPERTY_NOTIFY;
    notify.window = window_;
    notify.atom = atom_;
    notify.time = time;
    notify.state = XCB_PROPERTY_NEW_VALUE;
    char event[32] = {};
    static_assert(sizeof(notify) <= sizeof(event));
    std::memcpy(event, &notify, sizeof(notify));
    xcb_send_event(connection_, 0, window_, XCB_EVENT_MASK_PROPERTY_CHANGE, event);
  }

  bool WaitFor(int count) {
    QElapsedTimer waited;
    waited.start();
    while (events_->seen < count && waited.elapsed() < kClockWaitMs) {
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
      if (events_->seen < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return events_->seen >= count;
  }

  xcb_connection_t* connection_;
  xcb_window_t window_;
  xcb_atom_t atom_ = XCB_ATOM_NONE;
  std::unique_ptr<ClockEvents> events_;
};

bool Take(const std::function<std::unique_ptr<QMimeData>()>& make) {
  std::unique_ptr<QMimeData> data = make();
  if (!data) return false;
  QClipboard* clipboard = QGuiApplication::clipboard();
  QMimeData* offered = data.release();
  clipboard->setMimeData(offered);
  // Asks the window system who holds the clipboard now: only the owner answers with the
  // data it was given.
  return clipboard->mimeData() == offered;
}

}  // namespace

bool PutOnClipboard(QWidget& window, const std::function<std::unique_ptr<QMimeData>()>& make) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  QWidget* top = window.window();
  // The offscreen platform answers for X11 too, without a connection to a server.
  if (!x11 || !x11->connection() || !top || !top->windowHandle()) return Take(make);
  SelectionClock clock(x11->connection(), static_cast<xcb_window_t>(top->winId()));
  if (!clock.Usable()) return Take(make);
  clock.CatchUp();
  if (Take(make)) return true;
  if (!clock.Rewind()) return false;
  return Take(make);
}

}  // namespace vesp::browser
