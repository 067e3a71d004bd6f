/*
 * Keeps the window's folder tree and file list in step with the session's folder view. The view's
 * callbacks trigger a full redraw, and user input on the tree, list and header goes back to the
 * view unless the tree lock is held. A redraw takes the lock, rebuilds the tree together with a
 * map from each tree row to its node, then rebuilds the list, whose rows carry their index into
 * the view's items. Icons come from the pane's icon list, which gets its program-icon reader here
 * and a new read budget whenever the view starts a listing.
 */
#include "browser/ui/panes/FolderPane.h"

#include "browser/model/desktop/Settings.h"
#include "browser/model/session/ProgramIcon.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>

namespace vesp::browser {

TFolderPane::TFolderPane(TBrowserSession& session, TTWLFlatEngine& engine, IPrompter& prompter,
                         QTreeWidget* tree, QTreeWidget* list, QObject* parent)
    : QObject(parent),
      session_(session),
      view_(session.View()),
      toolDrive_(session, engine, prompter),
      tree_(tree),
      list_(list),
      tmrRefreshFolder_(new QTimer(this)) {
  // Program icons are read from whatever volume the session has open at the time of the read, not
  // at construction.
  icons_.readProgramIcon = [this, &engine](const QString& path, uint32_t* readsLeft) {
    return GetProgramIconBytes(engine, session_.State().volume, path, readsLeft);
  };
  view_.listingStarted = [this] { icons_.StartListing(); };
  view_.imageIndexOf = [this](const TFatItem& item) { return icons_.GetItemImageIndex(item); };
  view_.viewChanged = [this] { Redraw(); };
  // Single-shot: each StartRefreshTimer call restarts the 500 ms wait, so a quick run of renames
  // leads to one refresh.
  tmrRefreshFolder_->setInterval(500);
  tmrRefreshFolder_->setSingleShot(true);
  connect(tmrRefreshFolder_, &QTimer::timeout, this, [this] { view_.tmrRefreshFolderTimer(); });
  connect(list_->header(), &QHeaderView::sectionClicked, this, &TFolderPane::OnHeaderClick);
  list_->header()->setSectionsClickable(true);
  list_->header()->setSortIndicatorShown(true);
  connect(list_->header(), &QHeaderView::sectionResized, this, [this] {
    // Only a drag by the user ends the fitting, not the window growing the last column.
    if (!isTreeLocked() && QGuiApplication::mouseButtons() != Qt::NoButton) {
      fitColumnsToContent = false;
    }
  });
}

// Only widens: a column already wider than its text keeps its width, no column is set wider than
// kMaxColumnWidth, and the loop stops at the list's last column.
void TFolderPane::FitColumns(int from, int to) {
  QHeaderView* header = list_->header();
  for (int c = from; c <= to && c < list_->columnCount(); ++c) {
    const int wanted = std::max(static_cast<QAbstractItemView*>(list_)->sizeHintForColumn(c),
                                header->sectionSizeHint(c));
    if (wanted > list_->columnWidth(c)) list_->setColumnWidth(c, std::min(wanted, kMaxColumnWidth));
  }
}

void TFolderPane::ShowSortIndicator() {
  // Modes come in pairs per column: even ascending, odd descending.
  const int mode = view_.FSortMode;
  // For example, mode 5 gives column 2 ("Typ") descending. A mode outside 0..7 falls back to the
  // name column.
  const int column = mode >= 0 && mode <= 7 ? mode / 2 : 0;
  list_->header()->setSortIndicator(column,
                                    mode % 2 == 1 ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void TFolderPane::StartRefreshTimer() { tmrRefreshFolder_->start(); }

void TFolderPane::SessionChanged() {
  // The session lists the root as it opens; what a closed container showed is forgotten.
  if (!session_.State().volumeOpen) icons_.Clear();
  Redraw();
}

void TFolderPane::Redraw() {
  // The lock makes OnTreeSelection ignore the selection events fired while the tree is cleared and
  // refilled.
  lockTree();
  DrawTree();
  DrawList();
  unlockTree();
}

// The recursion registers every folder row in nodes_, and each row takes its node's expanded state
// once its children exist.
void TFolderPane::AddNodeItems(QTreeWidgetItem* item, TTreeNode* node) {
  nodes_.insert(item, node);
  for (const auto& child : node->children) {
    auto* childItem = new QTreeWidgetItem(item, {child->text});
    childItem->setIcon(0, icons_.Image(kImageFolder));
    AddNodeItems(childItem, child.get());
  }
  item->setExpanded(node->expanded);
}

void TFolderPane::DrawTree() {
  tree_->setUpdatesEnabled(false);
  tree_->clear();
  nodes_.clear();
  if (TTreeNode* root = view_.FRootNode()) {
    auto* rootItem = new QTreeWidgetItem(tree_, {root->text});
    // Image 3 is the volume icon among the design images. The search node becomes the second
    // top-level row, so the root stays at top-level index 0.
    rootItem->setIcon(0, icons_.Image(3));
    auto* searchItem = new QTreeWidgetItem(tree_, {view_.FSearchNode()->text});
    searchItem->setIcon(0, icons_.Image(kImageSearch));
    nodes_.insert(searchItem, view_.FSearchNode());
    AddNodeItems(rootItem, root);
    // The selected node's row becomes current and selected. A plain folder also gets the
    // open-folder icon, while the root and search rows keep their own icons.
    for (auto it = nodes_.constBegin(); it != nodes_.constEnd(); ++it) {
      if (it.value() == view_.Selected()) {
        tree_->setCurrentItem(it.key());
        it.key()->setSelected(true);
        if (it.value() != root && it.value() != view_.FSearchNode()) {
          it.key()->setIcon(0, icons_.Image(kImageFolderOpen));
        }
      }
    }
  }
  tree_->setUpdatesEnabled(true);
}

void TFolderPane::DrawList() {
  list_->setUpdatesEnabled(false);
  // Here the folder column is still present but about to go, so its width is stored before the
  // clear and the new column count drop it.
  if (list_->columnCount() >= 5 && !view_.pathColumnShown) {
    view_.pathColumnWidthShown = list_->columnWidth(4);
  }
  list_->clear();
  QStringList headers = {QStringLiteral("Name"), QStringLiteral("Größe"), QStringLiteral("Typ"),
                         QStringLiteral("Geändert")};
  if (view_.pathColumnShown) headers << QStringLiteral("Verzeichnis");
  // Computed before setColumnCount, because after that call the count no longer tells whether the
  // folder column is new.
  const bool addedColumn = view_.pathColumnShown && list_->columnCount() < 5;
  list_->setColumnCount(static_cast<int>(headers.size()));
  list_->setHeaderLabels(headers);
  if (addedColumn) {
    // "Geändert" was the last column and took the rest of the list's width; as it stands
    // now it would push the folder column out of sight. It goes back to its design width,
    // which the fitting below widens as far as its dates need.
    list_->setColumnWidth(3, ZuvoSettings{}.modifiedWidth);
    list_->setColumnWidth(4, view_.FPathWidth);
  }
  QList<QTreeWidgetItem*> rows;
  rows.reserve(static_cast<qsizetype>(view_.items.size()));
  for (size_t i = 0; i < view_.items.size(); ++i) {
    const TFatItem& item = view_.items[i];
    QStringList columns = {item.caption, item.sizeText, item.typeText, item.dateText};
    if (view_.pathColumnShown) columns << item.folder;
    auto* row = new QTreeWidgetItem(columns);
    row->setIcon(0, icons_.Image(view_.imageIndexes[i]));
    // The row keeps its index into view_.items, which a double-click hands back to the view. The
    // icon index comes from the parallel imageIndexes.
    row->setData(0, Qt::UserRole, static_cast<qulonglong>(i));
    row->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    rows << row;
  }
  list_->addTopLevelItems(rows);
  if (fitColumnsToContent) {
    FitColumns(0, list_->columnCount() - 1);
  } else {
    FitColumns(1, 3);  // a width stored before never cuts "Verzeichnis" or a date
  }
  ShowSortIndicator();
  list_->setUpdatesEnabled(true);
}

void TFolderPane::OnTreeSelection() {
  if (isTreeLocked()) return;
  const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
  if (selected.size() != 1) return;
  TTreeNode* node = nodes_.value(selected.first(), nullptr);
  // A selected top-level row at index 0 that is missing from the map is taken for the root.
  if (!node && tree_->indexOfTopLevelItem(selected.first()) == 0) node = view_.FRootNode();
  if (!node) return;
  if (!view_.SelectNode(node)) Redraw();  // refused: the old selection comes back
}

void TFolderPane::OnListDoubleClick(QTreeWidgetItem* row) {
  if (!row || isTreeLocked()) return;
  // Passes the index stored in the row at draw time, not the row's current position.
  view_.rightListDblClick(row->data(0, Qt::UserRole).toULongLong());
}

void TFolderPane::OnHeaderClick(int section) {
  if (isTreeLocked()) return;
  view_.rightListColumnClick(section);
}

void TFolderPane::acSearchExecute() { view_.acSearchExecute(); }

}  // namespace vesp::browser
