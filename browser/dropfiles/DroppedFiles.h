// The local files a drop or paste names. The data come from another program (any program
// of the user can drag onto the window or fill the clipboard), so what it names is outside
// input.
#pragma once

#include <QMimeData>
#include <QStringList>

namespace vesp::browser {

// The local paths of a text/uri-list, in its order. Only absolute paths are taken: a path
// relative to wherever the browser happens to run, or one holding a zero character (which
// every system call would cut short at it, so that another file than the one shown would
// be read), names no file the drop can mean.
QStringList LocalFilesOf(const QMimeData* data);

}  // namespace vesp::browser
