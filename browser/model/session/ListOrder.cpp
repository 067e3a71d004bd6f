/*
 * Orders the file list by comparing two items under one of eight modes, then sorting with that
 * comparison. CompareListItems puts every folder before every file and hands same-kind pairs to
 * CompareFolders or CompareFiles. SortListItems turns the sign of that comparison into the
 * less-than test of a stable sort. Folders keep ".." on top and, in size and type modes, fall back
 * to ascending name. SortModeAfterColumnClick maps a header click to the next mode.
 */
#include "browser/model/session/ListOrder.h"

#include <algorithm>
#include <limits>

namespace vesp::browser {
namespace {

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

template <typename T>
int CompareValues(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int CompareNoCase(const QString& a, const QString& b) {
  return Sign(a.compare(b, Qt::CaseInsensitive));
}

// A date that does not compare (invalid) sorts before every valid one and equal to
// another invalid one, which keeps the order strict.
int64_t DateKey(const QDateTime& d) {
  return d.isValid() ? d.toMSecsSinceEpoch() : std::numeric_limits<int64_t>::min();
}

int CompareDates(const TFatItem& a, const TFatItem& b) {
  return CompareValues(DateKey(a.date), DateKey(b.date));
}

const QString kParent = QStringLiteral("..");

// The orders folders and files share: by date either way, else by name, upward.
int CompareByDateOrName(const TFatItem& a, const TFatItem& b, int mode) {
  if (mode == kSortDateUp) return CompareDates(a, b);
  if (mode == kSortDateDown) return -CompareDates(a, b);
  return CompareNoCase(a.name, b.name);
}

int CompareFolders(const TFatItem& a, const TFatItem& b, int mode) {
  const bool aUp = a.name == kParent, bUp = b.name == kParent;
  // ".." goes before any other folder in every mode, descending ones included, because this test
  // runs before the mode is looked at; two ".." entries compare equal.
  if (aUp || bUp) return aUp == bUp ? 0 : (aUp ? -1 : 1);
  if (a.name == b.name) return 0;
  // Only name-down is reversed here, and it compares case-sensitively. Size and type modes reach
  // CompareByDateOrName, so folders ignore size and type clicks and stay in ascending
  // case-insensitive name order.
  if (mode == kSortNameDown) return -Sign(a.name.compare(b.name, Qt::CaseSensitive));
  return CompareByDateOrName(a, b, mode);
}

int CompareFiles(const TFatItem& a, const TFatItem& b, int mode) {
  switch (mode) {
    case kSortNameDown:
      return -CompareNoCase(a.name, b.name);
    case kSortSizeUp:
      return CompareValues(a.size, b.size);
    case kSortSizeDown:
      return -CompareValues(a.size, b.size);
    case kSortTypeUp:
      return CompareNoCase(a.extension, b.extension);
    case kSortTypeDown:
      return -CompareNoCase(a.extension, b.extension);
    default:
      return CompareByDateOrName(a, b, mode);
  }
}

}  // namespace

int CompareListItems(const TFatItem& a, const TFatItem& b, int mode) {
  if (a.isFolder != b.isFolder) return a.isFolder ? -1 : 1;
  return a.isFolder ? CompareFolders(a, b, mode) : CompareFiles(a, b, mode);
}

void SortListItems(std::vector<TFatItem>& items, int mode) {
  std::stable_sort(items.begin(), items.end(), [mode](const TFatItem& a, const TFatItem& b) {
    return CompareListItems(a, b, mode) < 0;
  });
}

// Example: in kSortSizeUp, column 1 gives kSortSizeDown and column 0 gives kSortNameUp. Column 4
// or any other number returns the mode unchanged.
int SortModeAfterColumnClick(int mode, int column) {
  switch (column) {
    case 0:
      return mode == kSortNameUp ? kSortNameDown : kSortNameUp;
    case 1:
      return mode == kSortSizeUp ? kSortSizeDown : kSortSizeUp;
    case 2:
      return mode == kSortTypeUp ? kSortTypeDown : kSortTypeUp;
    case 3:
      return mode == kSortDateUp ? kSortDateDown : kSortDateUp;
    default:
      return mode;
  }
}

}  // namespace vesp::browser
