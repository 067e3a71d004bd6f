// Stored window bounds and splitter positions checked against the screens before use: a
// settings file (edited, or carried from a larger desktop) must never put the window out
// of reach for good, since whatever the window gets is saved back at close.
#pragma once

#include "browser/model/desktop/Settings.h"

#include <QList>
#include <QRect>

#include <optional>

namespace vesp::browser {

// Each stored value that would put the window out of reach of every screen falls back to
// the window's own (current) value: a width or height outside 1..the largest screen, a
// position that leaves no part of the title strip on any screen.
WindowBounds ReachableBounds(const WindowBounds& stored, const QRect& current,
                             const QList<QRect>& screens);

// A window of the wanted size (cut to the area), centred on centre and moved inside area.
QRect PlaceInside(const QSize& wanted, const QPoint& centre, const QRect& area);

// A splitter position outside 0..extent falls back to its default.
std::optional<int> ReachableSplit(std::optional<int> stored, int extent);

}  // namespace vesp::browser
