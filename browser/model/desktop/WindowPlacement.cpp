#include "browser/model/desktop/WindowPlacement.h"

#include <algorithm>

namespace vesp::browser {
namespace {

// How much of the window's top strip must lie on a screen to grab it with the mouse.
constexpr int kGrip = 40;

}  // namespace

WindowBounds ReachableBounds(const WindowBounds& stored, const QRect& current,
                             const QList<QRect>& screens) {
  WindowBounds out;
  int maxWidth = 0, maxHeight = 0;
  for (const QRect& s : screens) {
    maxWidth = std::max(maxWidth, s.width());
    maxHeight = std::max(maxHeight, s.height());
  }
  if (screens.isEmpty()) return out;
  if (stored.width && *stored.width >= 1 && *stored.width <= maxWidth) out.width = stored.width;
  if (stored.height && *stored.height >= 1 && *stored.height <= maxHeight)
    out.height = stored.height;
  const int width = out.width.value_or(current.width());
  // 64-bit: a stored left near the end of the int range must not wrap into view.
  auto reachable = [&](int64_t left, int64_t top) {
    for (const QRect& s : screens) {
      const int64_t stripLeft = std::max<int64_t>(left, s.left());
      const int64_t stripRight = std::min<int64_t>(left + width - 1, s.right());
      if (stripRight - stripLeft + 1 >= kGrip && top >= s.top() &&
          top <= int64_t{s.bottom()} - kGrip) {
        return true;
      }
    }
    return false;
  };
  const int64_t left = stored.left.value_or(current.left());
  const int64_t top = stored.top.value_or(current.top());
  if (reachable(left, top)) {
    out.left = stored.left;
    out.top = stored.top;
  } else {
    // Each coordinate alone, against the window's own other one.
    if (stored.left && reachable(*stored.left, current.top())) out.left = stored.left;
    if (stored.top && reachable(current.left(), *stored.top)) out.top = stored.top;
  }
  return out;
}

QRect PlaceInside(const QSize& wanted, const QPoint& centre, const QRect& area) {
  const QSize size(std::min(wanted.width(), area.width()),
                   std::min(wanted.height(), area.height()));
  QRect r(QPoint(0, 0), size);
  r.moveCenter(centre);
  if (r.right() > area.right()) r.moveRight(area.right());
  if (r.bottom() > area.bottom()) r.moveBottom(area.bottom());
  if (r.left() < area.left()) r.moveLeft(area.left());
  if (r.top() < area.top()) r.moveTop(area.top());
  return r;
}

std::optional<int> ReachableSplit(std::optional<int> stored, int extent) {
  if (!stored || *stored < 0 || *stored > extent) return std::nullopt;
  return stored;
}

}  // namespace vesp::browser
