// Draws the folder view into the window's tree and list and forwards the user's clicks:
// tree selections, double-clicks, header clicks, the search command and the refresh timer.
#pragma once

#include "browser/model/session/FolderView.h"
#include "browser/model/volume/ToolDrive.h"
#include "browser/ui/panes/ListIcons.h"

#include <QHash>
#include <QObject>

#include <functional>
#include <memory>

class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace vesp::browser {

class TFolderPane : public QObject {
  Q_OBJECT
 public:
  TFolderPane(TBrowserSession& session, TTWLFlatEngine& engine, IPrompter& prompter,
              QTreeWidget* tree, QTreeWidget* list, QObject* parent = nullptr);

  TFolderView& View() { return view_; }
  TListIcons& Icons() { return icons_; }
  TToolDriveLoader& ToolDrive() { return toolDrive_; }
  // The folder a row of the tree stands for.
  TTreeNode* NodeOf(QTreeWidgetItem* row) const { return nodes_.value(row, nullptr); }

  // Follows the session: builds the two top nodes after an open, empties after a close.
  void SessionChanged();
  void Redraw();
  void OnTreeSelection();
  void OnListDoubleClick(QTreeWidgetItem* row);
  void OnHeaderClick(int section);
  void acSearchExecute();
  // Arms the 500 ms refresh after a rename.
  void StartRefreshTimer();

  // Columns grow to fit what they show until the user sizes one (or the settings file
  // gave the widths). Size, type and date are short texts of a known kind and their
  // headers: those columns always grow to show them whole.
  bool fitColumnsToContent = true;

  // The window's tree lock: held while the pane draws (clearing and refilling the tree
  // fires selection events that are not the user's) and while a close empties the view.
  // A locked tree takes no selection, double-click or header click.
  std::function<void()> lockTree = [] {};
  std::function<void()> unlockTree = [] {};
  std::function<bool()> isTreeLocked = [] { return false; };

 private:
  void DrawTree();
  void DrawList();
  void AddNodeItems(QTreeWidgetItem* item, TTreeNode* node);
  // Widens columns from..to (inclusive) that are narrower than their texts.
  void FitColumns(int from, int to);
  void ShowSortIndicator();

  TBrowserSession& session_;
  TFolderView& view_;  // the session's
  TListIcons icons_;
  TToolDriveLoader toolDrive_;
  QTreeWidget* tree_;
  QTreeWidget* list_;
  QTimer* tmrRefreshFolder_;
  QHash<QTreeWidgetItem*, TTreeNode*> nodes_;
};

}  // namespace vesp::browser
