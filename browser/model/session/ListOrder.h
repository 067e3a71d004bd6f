// The eight orders of the file list and the column clicks that switch between them.
// The comparison is a strict weak order (equal keys compare as 0), and the list is sorted
// stably, so equal entries keep the order the folder listing gave them.
#pragma once

#include "browser/model/session/BrowserSession.h"

#include <vector>

namespace vesp::browser {

enum ListSortMode : int {
  kSortNameUp = 0,
  kSortNameDown = 1,
  kSortSizeUp = 2,
  kSortSizeDown = 3,
  kSortTypeUp = 4,
  kSortTypeDown = 5,
  kSortDateUp = 6,
  kSortDateDown = 7,
};

// -1 when a goes before b, 1 when after, 0 when the mode does not tell them apart.
int CompareListItems(const TFatItem& a, const TFatItem& b, int mode);

void SortListItems(std::vector<TFatItem>& items, int mode);

// The mode after a click on a column header: the same column again reverses its order,
// another column starts ascending; the folder column of search results leaves the mode.
int SortModeAfterColumnClick(int mode, int column);

}  // namespace vesp::browser
