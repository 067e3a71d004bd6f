/*
 * Builds a two-list choice dialog: SetFiles fills the left list with exported paths, each line
 * carrying its marks, the arrow buttons move rows between the lists, and Chosen returns the bare
 * paths that ended up in the right list. Each row keeps its path under Qt::UserRole and its mark
 * suffix under kMarksRole; TWipeLineDelegate reads both to elide the path in its middle to the
 * list's current width while keeping the marks whole. UpdateMoveButtons runs after every change,
 * so each arrow is enabled only while its source list has rows.
 */
#include "browser/ui/dialogs/DualListDlg.h"

#include "browser/ui/dialogs/DialogPlacement.h"

#include <QApplication>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

namespace vesp::browser {

namespace {

// Role of a row's mark suffix, kept next to the bare path in Qt::UserRole so the delegate can
// elide the path alone.
constexpr int kMarksRole = Qt::UserRole + 1;

// A line no wider than its list: a long path gives way in its middle, so the start and
// the file name show, and so do the marks after it; nothing needs scrolling sideways.
class TWipeLineDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Caps the row width at the viewport's, so the list never needs a horizontal scroll; with no
  // view as parent the base hint is kept.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    if (const auto* view = qobject_cast<const QAbstractItemView*>(parent()))
      size.setWidth(std::min(size.width(), view->viewport()->width()));
    return size;
  }

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    // The room the list has now, not the width a row was given when it was laid out: a row
    // measured before the dialog grew would otherwise stay cut in its middle.
    const auto* view = qobject_cast<const QAbstractItemView*>(parent());
    // Room runs from the row's left edge to the viewport's right edge; without a view the row's
    // own rect width is used, and with no room the base text stays.
    const int room =
        view ? view->viewport()->width() - std::max(0, option->rect.x()) : option->rect.width();
    if (room <= 0) return;
    // Twice the focus frame margin plus 2 px is held back, so the elided text fits inside the
    // row's focus frame.
    const int margin = 2 * (option->widget ? option->widget->style() : QApplication::style())
                               ->pixelMetric(QStyle::PM_FocusFrameHMargin, option, option->widget) +
                       2;
    // The shown text is rebuilt from UserRole and kMarksRole, not from the item's text, so the
    // marks survive the elision.
    option->text = ElideWipeLine(option->fontMetrics, index.data(Qt::UserRole).toString(),
                                 index.data(kMarksRole).toString(), room - margin);
  }
};

}  // namespace

// Example: at a width of 200 px, a path of 250 px and marks of 60 px do not fit together; the path
// gets 140 px, elided in its middle, and the marks follow whole. Marks wider than the width leave
// the path 0 px.
QString ElideWipeLine(const QFontMetrics& metrics, const QString& path, const QString& marks,
                      int width) {
  const QString whole = path + marks;
  if (metrics.horizontalAdvance(whole) <= width) return whole;
  const int forPath = std::max(0, width - metrics.horizontalAdvance(marks));
  return metrics.elidedText(path, Qt::ElideMiddle, forPath) + marks;
}

void TDualListDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A dialog of its own, in the middle of the screen wherever the main window is.
  CentreOnScreen(this);
}

TDualListDlg::TDualListDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("DualListDlg"));
  setWindowTitle(QStringLiteral("Auswahldialog"));
  auto* layout = new QVBoxLayout(this);
  Label1 =
      new QLabel(QStringLiteral("Sie haben folgende Dateien aus Ihrem Tarnwillow Vesp Laufwerk "
                                "exportiert.\r\nMöchten Sie, dass diese Dateien jetzt wieder "
                                "sicher vom System entfernt werden?"),
                 this);
  QFont bold = Label1->font();
  bold.setBold(true);
  Label1->setFont(bold);
  Label1->setTextFormat(Qt::PlainText);
  Label1->setWordWrap(true);
  layout->addWidget(Label1);

  auto* grid = new QGridLayout;
  SrcLabel = new QLabel(QStringLiteral("Exportierte Dateien:"), this);
  DstLabel = new QLabel(QStringLiteral("Diese Dateien löschen:"), this);
  SrcList = new QListWidget(this);
  SrcList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Only the left list sorts itself, so rows moved back into it take their sorted place while the
  // right list keeps the order they arrived in.
  SrcList->setSortingEnabled(true);
  DstList = new QListWidget(this);
  DstList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  for (QListWidget* list : {SrcList, DstList}) {
    list->setItemDelegate(new TWipeLineDelegate(list));
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setTextElideMode(Qt::ElideMiddle);
    // The rows follow the list's width when the dialog grows or shrinks.
    list->setResizeMode(QListView::Adjust);
  }
  auto* buttons = new QVBoxLayout;
  IncludeBtn = new QPushButton(QStringLiteral(">"), this);
  IncAllBtn = new QPushButton(QStringLiteral(">>"), this);
  ExcludeBtn = new QPushButton(QStringLiteral("<"), this);
  ExAllBtn = new QPushButton(QStringLiteral("<<"), this);
  ExcludeBtn->setEnabled(false);
  ExAllBtn->setEnabled(false);
  buttons->addStretch();
  for (QPushButton* b : {IncludeBtn, IncAllBtn, ExcludeBtn, ExAllBtn}) buttons->addWidget(b);
  buttons->addStretch();
  grid->addWidget(SrcLabel, 0, 0);
  grid->addWidget(DstLabel, 0, 2);
  grid->addWidget(SrcList, 1, 0);
  grid->addLayout(buttons, 1, 1);
  grid->addWidget(DstList, 1, 2);
  layout->addLayout(grid, 1);

  auto* row = new QHBoxLayout;
  OKBtn = new QPushButton(QStringLiteral("OK"), this);
  OKBtn->setDefault(true);
  CancelBtn = new QPushButton(QStringLiteral("Abbrechen"), this);
  HelpBtn = new QPushButton(QStringLiteral("Hilfe"), this);
  row->addStretch();
  row->addWidget(OKBtn);
  row->addWidget(CancelBtn);
  row->addWidget(HelpBtn);
  layout->addLayout(row);
  resize(640, 360);

  connect(IncludeBtn, &QPushButton::clicked, this, &TDualListDlg::IncludeBtnClick);
  connect(ExcludeBtn, &QPushButton::clicked, this, &TDualListDlg::ExcludeBtnClick);
  connect(IncAllBtn, &QPushButton::clicked, this, &TDualListDlg::IncAllBtnClick);
  connect(ExAllBtn, &QPushButton::clicked, this, &TDualListDlg::ExcAllBtnClick);
  connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

// These texts go into each line's suffix; SetFiles looks up each path in changed and inUse by
// exact string match.
QString ChangedMark() { return QStringLiteral("geändert, nicht im Vesp Laufwerk"); }
QString InUseMark() { return QStringLiteral("in einem anderen Programm geöffnet"); }

void TDualListDlg::SetFiles(const QStringList& exported, const QStringList& changed,
                            const QStringList& inUse) {
  ClearBothLists();
  for (const QString& path : exported) {
    // The mark is part of the line, so that it shows without colour and in any list.
    QStringList marks;
    if (changed.contains(path)) marks << ChangedMark();
    if (inUse.contains(path)) marks << InUseMark();
    // Example: a path in both lists gets a space, then both marks joined by a comma inside
    // parentheses; a path in neither gets no suffix and shows as it is.
    const QString suffix =
        marks.isEmpty()
            ? QString()
            : QStringLiteral(" (") + marks.join(QStringLiteral(", ")) + QLatin1Char(')');
    auto* item = new QListWidgetItem(path + suffix);
    item->setData(Qt::UserRole, path);
    item->setData(kMarksRole, suffix);
    // A changed file is red with its own tooltip, which takes precedence over the in-use tooltip
    // when both apply.
    if (changed.contains(path)) {
      item->setForeground(Qt::red);
      item->setToolTip(QStringLiteral("Geändert; die Änderungen sind nicht im Vesp Laufwerk"));
    } else if (inUse.contains(path)) {
      item->setToolTip(QStringLiteral("Die Datei ist noch in einem anderen Programm geöffnet"));
    }
    SrcList->addItem(item);
  }
  UpdateMoveButtons();
  FitToLines();
}

void TDualListDlg::FitToLines() {
  // Each list as wide as its longest line, as far as the screen allows; what is still
  // longer gives way in the middle of its path.
  const QFontMetrics metrics(SrcList->font());
  int widest = 0;
  for (int i = 0; i < SrcList->count(); ++i)
    widest = std::max(widest, metrics.horizontalAdvance(SrcList->item(i)->text()));
  const int listExtra = 2 * SrcList->frameWidth() +
                        SrcList->verticalScrollBar()->sizeHint().width() +
                        4 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 8;
  // The width the dialog spends beside the two lists (button column, spacing, margins) as laid out
  // at this moment.
  const int besideLists = width() - SrcList->width() - DstList->width();
  // Example: a widest line of 300 px with 40 px of list extras and 60 px beside the lists gives 2
  // × 340 + 60 = 740 px.
  int wanted = 2 * (widest + listExtra) + std::max(besideLists, IncludeBtn->sizeHint().width());
  const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  // Kept 40 px below the width of the screen's free area.
  if (screen) wanted = std::min(wanted, screen->availableGeometry().width() - 40);
  // The dialog only grows here, never shrinks.
  if (wanted > width()) resize(wanted, height());
}

// Returns the bare paths from Qt::UserRole, without marks, in the right list's row order.
QStringList TDualListDlg::Chosen() const {
  QStringList out;
  for (int i = 0; i < DstList->count(); ++i) out << DstList->item(i)->data(Qt::UserRole).toString();
  return out;
}

void TDualListDlg::MoveSelectedItems(QListWidget* from, QListWidget* to) {
  // Walks backwards so that takeItem does not shift the rows still to visit; rows therefore arrive
  // in reverse order, which the sorted left list hides but the right list keeps.
  for (int i = from->count() - 1; i >= 0; --i) {
    if (from->item(i)->isSelected()) to->addItem(from->takeItem(i));
  }
}

// Gives -1 when nothing is selected; SelectAfterMove then clamps it to row 0.
int TDualListDlg::FirstSelectedIndex(QListWidget* list) {
  for (int i = 0; i < list->count(); ++i) {
    if (list->item(i)->isSelected()) return i;
  }
  return -1;
}

// Example: with 5 rows and rows 3 and 4 selected, IncludeBtnClick passes 3; after the move 3 rows
// remain, and 3 clamps to 2, the new last row. An empty list gets no selection.
void TDualListDlg::SelectAfterMove(QListWidget* list, int index) {
  list->setFocus();
  list->clearSelection();
  if (list->count() > 0) {
    if (index < 0) index = 0;
    if (index >= list->count()) index = list->count() - 1;
    list->item(index)->setSelected(true);
    list->setCurrentRow(index);
  }
  UpdateMoveButtons();
}

void TDualListDlg::IncludeBtnClick() {
  const int i = FirstSelectedIndex(SrcList);
  MoveSelectedItems(SrcList, DstList);
  SelectAfterMove(SrcList, i);
}

void TDualListDlg::ExcludeBtnClick() {
  const int i = FirstSelectedIndex(DstList);
  MoveSelectedItems(DstList, SrcList);
  SelectAfterMove(DstList, i);
}

void TDualListDlg::IncAllBtnClick() {
  while (SrcList->count() > 0) DstList->addItem(SrcList->takeItem(0));
  SelectAfterMove(SrcList, 0);
}

void TDualListDlg::ExcAllBtnClick() {
  while (DstList->count() > 0) SrcList->addItem(DstList->takeItem(0));
  SelectAfterMove(DstList, 0);
}

void TDualListDlg::ClearBothLists() {
  SrcList->clear();
  DstList->clear();
  UpdateMoveButtons();
}

void TDualListDlg::UpdateMoveButtons() {
  IncludeBtn->setEnabled(SrcList->count() > 0);
  IncAllBtn->setEnabled(SrcList->count() > 0);
  ExcludeBtn->setEnabled(DstList->count() > 0);
  ExAllBtn->setEnabled(DstList->count() > 0);
}

}  // namespace vesp::browser
