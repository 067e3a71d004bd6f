// The commands that change entries of the open container in place: new folder, delete,
// rename in the list and the tree, attributes, and the move onto a tree folder. Every
// failure leaves the entry, its tree node and the export records as they were.
#pragma once

#include "browser/model/engines/TWLFlatEngine.h"
#include "browser/model/session/BrowserSession.h"
#include "browser/model/session/FolderView.h"
#include "browser/model/session/Prompter.h"
#include "browser/model/transfers/ExportRegistry.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace vesp::browser {

// A new entry name: not empty, none of " * / : ; < > ? \ |, and no leading full stop.
bool IsValidEntryName(const QString& name);

// "1.234.567 Byte".
QString FormatDottedByteCount(uint64_t value);
// "2024-03-05" and, with time, " 14:07:09" after it.
QString ShowEngineDateTime(const TWLDateTime& value, bool withTime);

// The texts.
QString InvalidEntryNameText();
// A rename onto the name of another entry of the same folder.
QString NameTakenText(const QString& name);
QString DeleteQuestionText();
QString CreateFolderFailedText(const QString& path, const QString& error);
QString DeleteFileFailedText(const QString& path, const QString& error);
QString DeleteFolderFailedText(const QString& path, const QString& error);
QString MoveFailedText(const QString& path, const QString& error);

// What the properties dialog shows for one entry.
struct TPropertiesData {
  QString path;
  uint8_t attributes = 0;
  QString name, type, size, created, modified, accessed;
  bool readOnly = false, hidden = false, system = false, archive = false;
  bool editable = false;  // the check boxes may be changed
};

class TFileOperations {
 public:
  TFileOperations(TBrowserSession& session, TFolderView& view, TTWLFlatEngine& engine,
                  IPrompter& prompter, TExportRegistry& registry);

  // New folder.
  void acCreateDirectoryExecute();
  bool CreateVolumeFolder(const QString& folder, const QString& name);

  // Delete: the selected list entries, or (fromTree) the selected tree node.
  void DeleteSelection(bool fromTree, const std::vector<TFatItem>& selected);

  // Rename in the list: whether editing may start, and the caption the line shows after
  // the edit of line index to text.
  bool rightListEditing(const TFatItem& item);
  QString rightListEdited(size_t index, const QString& text);
  // Rename in the tree: the same for a node; the text the node shows afterwards.
  bool tvDirectoryEditing(TTreeNode* node);
  QString tvDirectoryEdited(TTreeNode* node, const QString& text);

  // Properties: nothing for an entry that is gone; Apply writes changed attributes only.
  std::optional<TPropertiesData> ReadProperties(const TFatItem& item) const;
  bool ApplyProperties(const TPropertiesData& shown, bool readOnly, bool hidden, bool system,
                       bool archive);

  // Moving selected list entries onto a tree folder.
  bool CanDropOnTreeNode(const TTreeNode* node, const std::vector<TFatItem>& selected) const;
  // Moves each path into target; a failure keeps the entry and its node and is reported.
  // The number moved.
  int MoveEntries(const QStringList& paths, const QString& target);

  // Armed after a rename that changed a file's extension (the list is refilled later).
  std::function<void()> startRefreshTimer = [] {};

  QString FEditOldCaption;
  QString FTreeEditOldText;
  QString FTreeEditPath;

 private:
  bool Writable() const;
  QString LastErrorText() const;
  void ShowError(const QString& text);
  // After oldPath became newPath: the current folder, the tree and the records follow.
  void FollowRename(const QString& oldPath, const QString& newPath);
  void RenameFailed(const QString& oldName, const QString& newName);

  TBrowserSession& session_;
  TFolderView& view_;
  TTWLFlatEngine& engine_;
  IPrompter& prompter_;
  TExportRegistry& registry_;
};

}  // namespace vesp::browser
