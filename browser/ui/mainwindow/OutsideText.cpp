/*
 * Sets a label's text as plain, non-interactive text, shortened in the middle to maxWidth pixels
 * when that is positive.
 */
#include "browser/ui/mainwindow/OutsideText.h"

#include <QFontMetrics>
#include <QLabel>

namespace vesp::browser {

void SetOutsideText(QLabel* label, const QString& text, int maxWidth) {
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setText(maxWidth > 0 ? label->fontMetrics().elidedText(text, Qt::ElideMiddle, maxWidth)
                              : text);
}

}  // namespace vesp::browser
