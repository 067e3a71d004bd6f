// The folder tree and the file list of the open container: filled from the engine's find
// functions, walked by tree selections, double-clicks and "..", sorted in eight modes and
// searched by file mask. The window draws what this holds.
#pragma once

#include "browser/model/session/BrowserSession.h"
#include "browser/model/session/ListOrder.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace vesp::browser {

struct TTreeNode {
  QString text;
  TTreeNode* parent = nullptr;
  std::vector<std::unique_ptr<TTreeNode>> children;
  bool expanded = false;

  TTreeNode* AddChild(const QString& childText);
  TTreeNode* ChildByText(const QString& childText) const;  // exact text
  void SortChildren();                                     // case-insensitive
  QStringList ChildTexts() const;
};

// Images of the tree and the list.
enum : int { kImageFolder = 0, kImageFolderOpen = 1, kImageFile = 2, kImageSearch = 4 };

class TFolderView {
 public:
  TFolderView(TBrowserSession& session, TTWLFlatEngine& engine, IPrompter& prompter);

  // The two top nodes: [root, "Suche"], or none while no container is open.
  TTreeNode* FRootNode() const { return top_.empty() ? nullptr : top_[0].get(); }
  TTreeNode* FSearchNode() const { return top_.size() < 2 ? nullptr : top_[1].get(); }
  TTreeNode* Selected() const { return selected_; }

  void ResetFolderTree(bool empty);
  void ClearVolumeLists();
  void SetBrowseLocation(const QString& path, const QString& mask, bool search, bool recursive);
  void FillFileList();

  QString NodePath(const TTreeNode* node) const;
  TTreeNode* FindTreeNode(const QString& path) const;
  TTreeNode* FindTreeNodeForPath();
  TTreeNode* RebuildTreePath();
  static TTreeNode* FindChildNode(const QString& path, TTreeNode* start);
  static void RenameTreeNode(const QString& path, const QString& newText, TTreeNode* start);
  // Removes a node below the root with its subtree; a selection inside it moves to its parent.
  void DeleteTreeNode(TTreeNode* node);

  // Navigation as the user drives it. SelectNode is a click on a tree node: false when the
  // selection did not move (refused, or already there).
  bool CanEnterTreeNode(TTreeNode* node);
  bool SelectNode(TTreeNode* node);
  void rightListDblClick(size_t index);
  void rightListColumnClick(int column);
  void acSearchExecute();
  void GoUp();
  bool IsFilteredView() const;
  void tmrRefreshFolderTimer() { FillFileList(); }

  // The list as shown, with the image of each line.
  std::vector<TFatItem> items;
  std::vector<int> imageIndexes;
  bool pathColumnShown = false;
  int FPathWidth = 100;
  int pathColumnWidthShown = 100;  // the window reports the fifth column's width here
  int FSortMode = kSortNameUp;

  // The last search.
  QString FSearchPath;
  QString FSearchMask;
  bool FSearchRecursive = false;
  bool FSearchDone = false;

  // Hooks of the window: the image of a line, a file double-clicked, a change to draw.
  std::function<int(const TFatItem&)> imageIndexOf = [](const TFatItem& item) {
    return item.isFolder ? kImageFolder : kImageFile;
  };
  std::function<void(const TFatItem&)> openFile = [](const TFatItem&) {};
  std::function<void()> viewChanged = [] {};
  // A listing is about to take the images of its lines.
  std::function<void()> listingStarted = [] {};

  // Bounds of one listing and of one tree rebuild.
  static constexpr int kMaxEntries = kMaxListedEntries;

 private:
  void tvDirectoryChange(TTreeNode* node);
  void ListSubfolders(TTreeNode* node);
  TFatItem MakeItem(const TWLFindData& find) const;
  bool AskSearchMask();
  void ReportListingFailure(int32_t status);

  TBrowserSession& session_;
  TTWLFlatEngine& engine_;
  IPrompter& prompter_;
  std::vector<std::unique_ptr<TTreeNode>> top_;
  TTreeNode* selected_ = nullptr;
  int fillDepth_ = 0;
};

// The text (plain, not HTML) of a listing the engine could not finish.
QString ListingFailedText(const QString& folder, int32_t code);
// The question before a program or script from the container is opened.
QString ExecutableOpenQuestion(const QString& name);
// Text of a UTF-16 name field of a find record, given by its address in the record.
QString EngineNameText(const void* field);
// The long name and the folder of a find record.
QString FindDisplayName(const TWLFindData& find);
QString FindFolder(const TWLFindData& find);
// The item's creation time; an invalid engine date gives the current time.
QDateTime EngineDateToDateTime(const TWLDateTime& value);

}  // namespace vesp::browser
