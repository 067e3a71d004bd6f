// Labels that show text from outside the program (names from a container, paths, web
// addresses) show it as plain text: a name is never read as markup, so it cannot change
// the look of the window or make a label load anything.
#pragma once

#include <QString>

class QLabel;

namespace vesp::browser {

// Shows text as it stands; with maxWidth > 0, shortened in the middle to fit that width.
void SetOutsideText(QLabel* label, const QString& text, int maxWidth = 0);

}  // namespace vesp::browser
