// Puts data on the system clipboard and says whether the clipboard really holds it.
//
// On X11 a program takes the clipboard with a time stamp, and the server ignores the request
// when that stamp is older than the current owner's or later than the server's own clock.
// Qt stamps with the last time it saw in any event; that time can lag behind another
// program's copy (no input since) or run ahead of the server (a window manager or another
// client sent a message with a wrong time, and Qt never moves its time back). Either way the
// copy would silently do nothing; here the stamp is brought in line with the server first,
// and a copy that still does not take hold is reported.
#pragma once

#include <QMimeData>

#include <functional>
#include <memory>

class QWidget;

namespace vesp::browser {

// `make` is called once, and once more when the first attempt did not take hold. `window`
// is any shown top-level window of this program (its X11 window receives the clock events).
bool PutOnClipboard(QWidget& window, const std::function<std::unique_ptr<QMimeData>()>& make);

}  // namespace vesp::browser
