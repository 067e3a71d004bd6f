// The main window's part of the file operations: the commands, the pop-up menus, F2 and
// the in-place edits of the list and the tree, and the properties dialog.
#include "browser/ui/AttributesDlg.h"
#include "browser/ui/FolderPane.h"
#include "browser/ui/MainWindow.h"

#include <QAbstractItemDelegate>
#include <QAction>
#include <QCheckBox>
#include <QKeyEvent>
#include <QMenu>
#include <QShortcut>
#include <QTimer>
#include <QTreeWidget>

namespace vesp::browser {

namespace {

// The keys of the list and the tree run the commands of their buttons, under the same
// rules: Delete "Auswahl löschen" (with its question), Ctrl+C "Zur Zwischenablage" and
// Ctrl+V "Aus Zwischenablage". The views' own handling of these keys (Ctrl+C copies the
// shown text of a line) never runs.
class TCommandKeys : public QObject {
 public:
  TCommandKeys(TfmVBMain& window, QObject* view, ActionId deleteCommand)
      : QObject(view), window_(window), deleteCommand_(deleteCommand) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
      return QObject::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    std::optional<ActionId> command;
    if (key->matches(QKeySequence::Delete) ||
        (key->key() == Qt::Key_Delete && key->modifiers() == Qt::NoModifier)) {
      command = deleteCommand_;
    } else if (key->matches(QKeySequence::Copy)) {
      command = ActionId::acCopyToClipBoard;
    } else if (key->matches(QKeySequence::Paste)) {
      command = ActionId::acPaste;
    }
    if (!command) return QObject::eventFilter(watched, event);
    // Taken here rather than by a shortcut of the window: the key comes as a key press.
    if (event->type() == QEvent::ShortcutOverride) {
      event->accept();
      return true;
    }
    // The command's rule is looked at as it stands now, as a button's would be.
    window_.alMainUpdate();
    QAction* action = window_.Action(*command);
    if (action && action->isEnabled()) action->trigger();
    return true;
  }

 private:
  TfmVBMain& window_;
  ActionId deleteCommand_;
};

}  // namespace

void TfmVBMain::BindFileOperations() {
  fileOps_ = std::make_unique<TFileOperations>(*session_, folderPane_->View(), *FRawEngine,
                                               prompter_, FExportedFiles);
  fileOps_->startRefreshTimer = [this] { folderPane_->StartRefreshTimer(); };
  fmProperties_ = new TfmProperties(this);
  if (!runPropertiesDialog) {
    runPropertiesDialog = [](TfmProperties& dialog) { return dialog.exec(); };
  }

  rightList->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(rightList, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu menu(this);
    menu.addAction(Action(ActionId::acDeleteSelectedListItems));
    menu.exec(rightList->viewport()->mapToGlobal(at));
  });
  tvDirectory->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(tvDirectory, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu menu(this);
    menu.addAction(Action(ActionId::acDeleteSelectedTreeItem));
    menu.exec(tvDirectory->viewport()->mapToGlobal(at));
  });

  rightList->installEventFilter(
      new TCommandKeys(*this, rightList, ActionId::acDeleteSelectedListItems));
  tvDirectory->installEventFilter(
      new TCommandKeys(*this, tvDirectory, ActionId::acDeleteSelectedTreeItem));

  // Items are made editable only for the edit F2 starts; nothing else edits them.
  rightList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tvDirectory->setEditTriggers(QAbstractItemView::NoEditTriggers);
  auto* listF2 = new QShortcut(QKeySequence(Qt::Key_F2), rightList);
  listF2->setContext(Qt::WidgetShortcut);
  connect(listF2, &QShortcut::activated, this, &TfmVBMain::rightListKeyDown);
  auto* treeF2 = new QShortcut(QKeySequence(Qt::Key_F2), tvDirectory);
  treeF2->setContext(Qt::WidgetShortcut);
  connect(treeF2, &QShortcut::activated, this, &TfmVBMain::tvDirectoryKeyDown);
  connect(rightList, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* row, int column) {
    if (column == 0 && row == editedListRow_) rightListEdited(row);
  });
  connect(tvDirectory, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* row, int column) {
    if (column == 0 && row == editedTreeRow_) tvDirectoryEdited(row);
  });
  // An edit left with Escape changes nothing; the row is forgotten either way.
  connect(rightList->itemDelegate(), &QAbstractItemDelegate::closeEditor, this,
          [this] { editedListRow_ = nullptr; });
  connect(tvDirectory->itemDelegate(), &QAbstractItemDelegate::closeEditor, this,
          [this] { editedTreeRow_ = nullptr; });
}

void TfmVBMain::rightListKeyDown() {
  const QList<QTreeWidgetItem*> selected = rightList->selectedItems();
  if (selected.size() != 1 || !fileOps_) return;
  QTreeWidgetItem* row = selected.first();
  const size_t index = row->data(0, Qt::UserRole).toULongLong();
  const std::vector<TFatItem>& items = folderPane_->View().items;
  if (index >= items.size() || !fileOps_->rightListEditing(items[index])) return;
  // Setting the flag is itself reported as a change: the row is marked only after it.
  row->setFlags(row->flags() | Qt::ItemIsEditable);
  editedListRow_ = row;
  rightList->editItem(row, 0);
}

void TfmVBMain::rightListEdited(QTreeWidgetItem* row) {
  editedListRow_ = nullptr;  // the caption set below is no edit
  const size_t index = row->data(0, Qt::UserRole).toULongLong();
  const QString shown = fileOps_->rightListEdited(index, row->text(0));
  row->setText(0, shown);
  RedrawAfterEdit();
}

void TfmVBMain::tvDirectoryKeyDown() {
  if (!fileOps_) return;
  QTreeWidgetItem* row = tvDirectory->currentItem();
  TTreeNode* node = folderPane_->View().Selected();
  if (!row || !node || row->text(0) != node->text) return;
  if (!fileOps_->tvDirectoryEditing(node)) return;
  // Setting the flag is itself reported as a change: the row is marked only after it.
  row->setFlags(row->flags() | Qt::ItemIsEditable);
  editedTreeRow_ = row;
  tvDirectory->editItem(row, 0);
}

void TfmVBMain::tvDirectoryEdited(QTreeWidgetItem* row) {
  editedTreeRow_ = nullptr;
  // The node whose edit began, wherever the selection went meanwhile.
  TTreeNode* node = folderPane_->View().FindTreeNode(fileOps_->FTreeEditPath);
  const QString shown = fileOps_->tvDirectoryEdited(node, row->text(0));
  row->setText(0, shown);
  RedrawAfterEdit();
}

void TfmVBMain::RedrawAfterEdit() {
  // The edited row belongs to the view that is still finishing the edit: the tree and
  // the list are drawn anew once it is done.
  QTimer::singleShot(0, this, [this] {
    folderPane_->Redraw();
    alMainUpdate();
  });
}

void TfmVBMain::acShowAttributesExecute() {
  if (!fileOps_ || !session_ || !session_->State().volumeOpen) return;
  const std::vector<TFatItem> selected = SelectedListItems();
  if (selected.size() != 1) return;
  const std::optional<TPropertiesData> data = fileOps_->ReadProperties(selected.front());
  if (!data) return;
  fmProperties_->Show(*data);
  if (runPropertiesDialog(*fmProperties_) != QDialog::Accepted) return;
  fileOps_->ApplyProperties(
      *data, fmProperties_->cbReadOnly->isChecked(), fmProperties_->cbHidden->isChecked(),
      fmProperties_->cbSystem->isChecked(), fmProperties_->cbArchiv->isChecked());
}

}  // namespace vesp::browser
