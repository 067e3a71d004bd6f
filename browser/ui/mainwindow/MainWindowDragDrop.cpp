// Drag and drop and the clipboard of the main window: entries dragged out of the list or
// copied are offered as files that are copied only when a target asks for them; files
// dropped on the list or pasted are imported; list entries dropped on a tree folder are
// moved there.
#include "browser/dropfiles/DroppedFiles.h"
#include "browser/ui/commands/ClipboardCopy.h"
#include "browser/ui/mainwindow/MainWindow.h"
#include "browser/ui/panes/FolderPane.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

namespace vesp::browser {

namespace {

// Watches the viewports of the list and the tree for the drag gesture and the drops.
class TDragDropFilter : public QObject {
 public:
  TDragDropFilter(TfmVBMain& window, QTreeWidget* list, QTreeWidget* tree)
      : QObject(&window),
        window_(window),
        list_(list),
        tree_(tree),
        listViewport_(list->viewport()),
        treeViewport_(tree->viewport()) {}

 protected:
  // The viewports are compared as they were when the filter was installed: a viewport
  // still sends events while its list is being destroyed, when asking the list for its
  // viewport would call into an object that is no longer one.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == listViewport_) return ListEvent(event);
    if (watched == treeViewport_) return TreeEvent(event);
    return false;
  }

 private:
  // Takes the drag or drop with `action` when it is accepted, else refuses it.
  static bool Answer(QDropEvent* e, bool accepted, Qt::DropAction action) {
    if (!accepted) {
      e->ignore();
      return false;
    }
    e->setDropAction(action);
    e->accept();
    return true;
  }

  bool ListEvent(QEvent* event) {
    switch (event->type()) {
      case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        pressed_ =
            e->button() == Qt::LeftButton && list_->itemAt(e->position().toPoint()) != nullptr;
        pressAt_ = e->position().toPoint();
        return false;
      }
      case QEvent::MouseButtonRelease:
        pressed_ = false;
        return false;
      case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (!pressed_ || !(e->buttons() & Qt::LeftButton)) return false;
        if ((e->position().toPoint() - pressAt_).manhattanLength() <
            QApplication::startDragDistance()) {
          return false;
        }
        pressed_ = false;
        std::unique_ptr<QMimeData> data = window_.StartDragOffer();
        if (!data) return false;
        QDrag* drag = new QDrag(list_);
        drag->setMimeData(data.release());
        drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
        return true;
      }
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        auto* e = static_cast<QDropEvent*>(event);
        Answer(e, window_.DropFileRightListAccepts(e->mimeData()), Qt::CopyAction);
        return true;
      }
      case QEvent::Drop: {
        auto* e = static_cast<QDropEvent*>(event);
        if (Answer(e, window_.DropFileRightListAccepts(e->mimeData()), Qt::CopyAction)) {
          window_.DropFileRightListDrop(e->mimeData());
        }
        return true;
      }
      default:
        return false;
    }
  }

  bool TreeEvent(QEvent* event) {
    switch (event->type()) {
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        auto* e = static_cast<QDropEvent*>(event);
        QTreeWidgetItem* row = tree_->itemAt(e->position().toPoint());
        if (event->type() == QEvent::DragEnter) {
          // The enter must be taken for the moves over the tree to follow.
          if (e->mimeData()->hasFormat(QString::fromLatin1(kVirtualFilesFormat))) {
            e->acceptProposedAction();
          } else {
            e->ignore();
          }
          return true;
        }
        Answer(e, window_.droDragOver(e->mimeData(), row), Qt::MoveAction);
        return true;
      }
      case QEvent::DragLeave:
        window_.droLeave();
        return true;
      case QEvent::Drop: {
        auto* e = static_cast<QDropEvent*>(event);
        QTreeWidgetItem* row = tree_->itemAt(e->position().toPoint());
        if (Answer(e, window_.droDragOver(e->mimeData(), row), Qt::MoveAction)) {
          window_.droDrop(e->mimeData(), row);
        }
        return true;
      }
      default:
        return false;
    }
  }

  TfmVBMain& window_;
  QTreeWidget* list_;
  QTreeWidget* tree_;
  const QObject* listViewport_;
  const QObject* treeViewport_;
  QPoint pressAt_;
  bool pressed_ = false;
};

// Our own offer, from the container open now.
bool IsOwnOffer(const QMimeData* data, const TBrowserSession& session) {
  if (!data || !data->hasFormat(QString::fromLatin1(kVirtualFilesFormat))) return false;
  return data->data(QString::fromLatin1(kVirtualFilesFormat)) ==
         QByteArray::number(static_cast<qulonglong>(session.State().openSerial));
}

}  // namespace

void TfmVBMain::BindDragDrop() {
  if (!session_ || !FRawEngine) return;
  dragStaging_ = std::make_unique<TDragStaging>(*session_, *FRawEngine, FExportedFiles);
  dragStaging_->processEvents = [] { QCoreApplication::processEvents(); };
  dragStaging_->jobRunning = [this] { return TransferJobRunning(); };
  dragStaging_->errorsFound = [this](const QStringList& lines) {
    session_->SetAction(QStringLiteral("Fehler"));
    log_.LogLines(QStringLiteral("Fehler"), lines, kLogRed);
    RefreshView();
  };
  connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] { alMainUpdate(); });
  auto* filter = new TDragDropFilter(*this, rightList, tvDirectory);
  dragFilter_ = filter;
  rightList->setAcceptDrops(true);
  rightList->viewport()->setAcceptDrops(true);
  tvDirectory->setAcceptDrops(true);
  tvDirectory->viewport()->setAcceptDrops(true);
  rightList->viewport()->installEventFilter(filter);
  tvDirectory->viewport()->installEventFilter(filter);
}

bool TfmVBMain::TransferJobRunning() const {
  return (exportJobs_ && exportJobs_->Running()) || (importJob_ && importJob_->Running()) ||
         (wipeJob_ && wipeJob_->Running());
}

std::unique_ptr<QMimeData> TfmVBMain::StartDragOffer() {
  if (!dragStaging_ || !session_ || session_->State().busy || !session_->State().volumeOpen)
    return nullptr;
  // The copies a drag hands out leave the watch of the browser.
  LogEntry(QStringLiteral("<b>INFO</b>"),
           QStringLiteral("Wenn Sie Dateien per Drag&&Drop aus dem Vesp Laufwerk kopieren, kann "
                          "Tarnwillow Vesp Zuvo weder Änderungen verfolgen, noch die Daten nach "
                          "Sitzungsende sicher löschen!!!"),
           kLogRed);
  LogEntry(QStringLiteral("<b>Tipp</b>"),
           QStringLiteral("Nutzen Sie stattdessen die Exportfunktion"), kLogBlue);
  const TDragOffer offer = dragStaging_->Offer(SelectedListItems());
  if (!offer.errors.isEmpty()) log_.LogLines(QStringLiteral("Fehler"), offer.errors, kLogRed);
  if (offer.topLevel.isEmpty()) return nullptr;
  return dragStaging_->MakeMimeData(offer);
}

void TfmVBMain::acCopyToClipBoardExecute() {
  if (!dragStaging_ || !session_ || !session_->State().volumeOpen) return;
  const TDragOffer offer = dragStaging_->Offer(SelectedListItems());
  if (!offer.errors.isEmpty()) log_.LogLines(QStringLiteral("Fehler"), offer.errors, kLogRed);
  if (offer.topLevel.isEmpty()) return;
  if (!PutOnClipboard(*this, [&] { return dragStaging_->MakeMimeData(offer); })) {
    LogEntry(QStringLiteral("Fehler"),
             QStringLiteral("Die Zwischenablage konnte nicht übernommen werden."), kLogRed);
  }
}

void TfmVBMain::acPasteExecute() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (!DropFileRightListAccepts(data) && !IsOwnOffer(data, *session_)) return;
  DropFileRightListDrop(data);
}

bool TfmVBMain::DropFileRightListAccepts(const QMimeData* data) const {
  if (!data || !session_ || !importJob_ || !session_->State().volumeOpen ||
      session_->State().readOnly)
    return false;
  if (session_->State().busy || TransferJobRunning()) return false;
  // Entries dragged out of this list come back to it only through a paste.
  if (data->hasFormat(QString::fromLatin1(kVirtualFilesFormat))) return false;
  return data->hasUrls();
}

void TfmVBMain::DropFileRightListDrop(const QMimeData* data) {
  if (!session_ || !importJob_ || !session_->State().volumeOpen || session_->State().readOnly)
    return;
  if (session_->State().busy || TransferJobRunning()) return;
  const QStringList files = LocalFilesOf(data);
  // Reading our own offer may have run a copy meanwhile; a job it raced is not joined.
  if (files.isEmpty() || session_->State().busy || TransferJobRunning()) return;
  importJob_->StartWith(files);
  alMainUpdate();
}

bool TfmVBMain::droDragOver(const QMimeData* data, QTreeWidgetItem* row) {
  if (!fileOps_ || !session_ || !IsOwnOffer(data, *session_)) return false;
  if (session_->State().busy || TransferJobRunning()) return false;
  TTreeNode* node = row ? folderPane_->NodeOf(row) : nullptr;
  const bool accepted = node && fileOps_->CanDropOnTreeNode(node, SelectedListItems());
  ShowDropTarget(accepted ? row : nullptr);
  return accepted;
}

namespace {

// Marks the row the dragged entries would land in; the marker lives in the row itself, so a
// tree drawn anew meanwhile leaves no stale pointer behind.
constexpr int kDropTargetRole = Qt::UserRole + 0x4454;

}  // namespace

void TfmVBMain::ShowDropTarget(QTreeWidgetItem* row) {
  if (!tvDirectory) return;
  for (QTreeWidgetItemIterator it(tvDirectory); *it; ++it) {
    QTreeWidgetItem* item = *it;
    const bool shown = item->data(0, kDropTargetRole).toBool();
    if (item == row && !shown) {
      item->setData(0, kDropTargetRole, true);
      item->setBackground(0, tvDirectory->palette().brush(QPalette::Highlight));
      item->setForeground(0, tvDirectory->palette().brush(QPalette::HighlightedText));
    } else if (item != row && shown) {
      item->setData(0, kDropTargetRole, QVariant());
      item->setData(0, Qt::BackgroundRole, QVariant());
      item->setData(0, Qt::ForegroundRole, QVariant());
    }
  }
}

QTreeWidgetItem* TfmVBMain::DropTargetShown() const {
  if (!tvDirectory) return nullptr;
  for (QTreeWidgetItemIterator it(tvDirectory); *it; ++it) {
    if ((*it)->data(0, kDropTargetRole).toBool()) return *it;
  }
  return nullptr;
}

void TfmVBMain::droDrop(const QMimeData* data, QTreeWidgetItem* row) {
  if (!droDragOver(data, row)) return;
  TFolderView& view = folderPane_->View();
  TTreeNode* target = folderPane_->NodeOf(row);
  const QStringList paths = CollectSelectedPaths(SelectedListItems());
  fileOps_->MoveEntries(paths, view.NodePath(target));
  // The drag loop is still running: the tree and the list are drawn once it ended.
  QTimer::singleShot(100, this, [this] {
    ShowDropTarget(nullptr);
    if (!session_) return;
    TFolderView& v = folderPane_->View();
    v.FillFileList();
    folderPane_->Redraw();
    alMainUpdate();
  });
}

}  // namespace vesp::browser
