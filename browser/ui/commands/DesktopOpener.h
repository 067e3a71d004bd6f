// Opens an exported copy with the program the desktop has for its type. The opener runs
// on its own; when it reports that the file could not be opened (no program for the type,
// the program did not start), failed gets a plain text for the log.
#pragma once

#include <QString>

#include <functional>

namespace vesp::browser {

// True when an opener was started (or the desktop took the file at once). The path goes
// to the opener as one argument, never through a shell.
bool OpenWithDesktop(const QString& path, const std::function<void(const QString& reason)>& failed);

// The log line (HTML, the path escaped) of a copy the desktop could not open.
QString CannotOpenCopyLine(const QString& path, const QString& reason);

}  // namespace vesp::browser
