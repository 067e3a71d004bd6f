/*
 * Changes entries of the open container in place. The commands that change something first check
 * that the volume is open, writable and not busy. They then ask the engine through the session's
 * volume handle, report a failure with the engine's last error through the prompter, and only
 * after success update the tree nodes, session paths, list items and export registry. Renames come
 * in two calls: an Editing call stores the old caption or path in the public F fields, and the
 * matching Edited call reads them back to undo a refusal or to find the entry. FollowRename is the
 * one place where a successful rename or move of paths is carried into the view, session and
 * registry.
 */
#include "browser/model/transfers/FileOperations.h"

#include "browser/model/base/VolumePath.h"
#include "browser/model/engines/EngineTexts.h"

namespace vesp::browser {

namespace {

const QString kParentName = QStringLiteral("..");
const QString kSelfName = QStringLiteral(".");
const QString kEveryEntry = QStringLiteral("*");

// The extension as the user typed it: from the last full stop on, with it.
QString TypedExtension(const QString& text) {
  // The last dot counts, so "a.tar.gz" gives ".gz". A text without a dot gives an empty string,
  // which rightListEdited reads as no extension typed.
  const qsizetype dot = text.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? QString() : text.mid(dot);
}

bool IsParentOrSelf(const QString& name) { return name == kParentName || name == kSelfName; }

}  // namespace

bool IsValidEntryName(const QString& name) {
  // A leading dot is refused, which also rules out "." and "..".
  if (name.isEmpty() || name.startsWith(QLatin1Char('.'))) return false;
  static const QString kRefused = QStringLiteral("\"*/:;<>?\\|");
  for (QChar c : name) {
    if (kRefused.contains(c)) return false;
  }
  return true;
}

QString FormatDottedByteCount(uint64_t value) {
  QString digits = QString::number(value);
  // Dots go in from the right in steps of three. For 1234567 (size 7) they go in at 4, then 1,
  // giving "1.234.567". The loop stops above 0, so 123 gets no leading dot.
  for (qsizetype at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, QLatin1Char('.'));
  return digits + QStringLiteral(" Byte");
}

QString ShowEngineDateTime(const TWLDateTime& v, bool withTime) {
  QString text = QString::asprintf("%04d-%02d-%02d", int(v.year), int(v.month), int(v.day));
  if (withTime) {
    text += QString::asprintf(" %02d:%02d:%02d", int(v.hour), int(v.minute), int(v.second));
  }
  return text;
}

QString InvalidEntryNameText() { return QStringLiteral("Ungültige Zeichen im Pfadnamen!"); }

QString NameTakenText(const QString& name) {
  return QStringLiteral(
             "Es gibt in diesem Verzeichnis bereits einen Eintrag mit dem Namen %1! Das "
             "Umbenennen wurde nicht ausgeführt.")
      .arg(name);
}

QString DeleteQuestionText() {
  return QStringLiteral("Sind Sie sicher, dass Sie die ausgewählten Elemente löschen möchten?");
}

QString CreateFolderFailedText(const QString& path, const QString& error) {
  return QStringLiteral("Kann Verzeichnis %1 nicht erstellen! Fehlermeldung: %2").arg(path, error);
}

QString DeleteFileFailedText(const QString& path, const QString& error) {
  return QStringLiteral("Kann Datei %1 nicht löschen! Fehlermeldung: %2").arg(path, error);
}

QString DeleteFolderFailedText(const QString& path, const QString& error) {
  return QStringLiteral("Kann Verzeichnis %1 nicht löschen! Fehlermeldung: %2").arg(path, error);
}

QString MoveFailedText(const QString& path, const QString& error) {
  return QStringLiteral("Kann %1 nicht verschieben! Fehlermeldung: %2").arg(path, error);
}

TFileOperations::TFileOperations(TBrowserSession& session, TFolderView& view,
                                 TTWLFlatEngine& engine, IPrompter& prompter,
                                 TExportRegistry& registry)
    : session_(session), view_(view), engine_(engine), prompter_(prompter), registry_(registry) {}

bool TFileOperations::Writable() const {
  return session_.State().volumeOpen && !session_.State().readOnly;
}

QString TFileOperations::LastErrorText() const {
  return RawEngineErrorText(engine_.TWLGetLastError(session_.State().volume));
}

void TFileOperations::ShowError(const QString& text) {
  MessageRequest message;
  message.kind = MessageKind::Error;
  message.buttons = MessageButtons::Ok;
  message.text = text;
  prompter_.ShowMessage(message);
}

void TFileOperations::acCreateDirectoryExecute() {
  if (!Writable() || session_.State().busy) return;
  const auto name =
      prompter_.InputText(QStringLiteral("Eingabe"), QStringLiteral("Verzeichnisname angeben:"),
                          QStringLiteral("Neuer Ordner"));
  if (!name) return;
  if (!IsValidEntryName(*name)) {
    ShowError(InvalidEntryNameText());
    return;
  }
  // The list is refilled even after a failure, which CreateVolumeFolder has already reported.
  CreateVolumeFolder(session_.State().currentPath, *name);
  view_.FillFileList();
}

bool TFileOperations::CreateVolumeFolder(const QString& folder, const QString& name) {
  const QString path = JoinPath(folder, name);
  // The engine returns 0 on failure, and then the tree is left untouched.
  if (engine_.TWLMakeDirectoryA(session_.State().volume, path.toUtf8().constData()) == 0) {
    ShowError(CreateFolderFailedText(path, LastErrorText()));
    return false;
  }
  // A node is added only when the parent folder's node is already in the tree. ChildByText keeps
  // an existing name from getting a second node.
  if (TTreeNode* root = view_.FRootNode()) {
    if (TTreeNode* node = TFolderView::FindChildNode(folder, root)) {
      if (!node->ChildByText(name)) node->AddChild(name);
      node->SortChildren();
    }
  }
  return true;
}

void TFileOperations::DeleteSelection(bool fromTree, const std::vector<TFatItem>& selected) {
  if (session_.State().busy || !Writable()) return;
  TTreeNode* node = view_.Selected();
  // A tree delete needs a selected node; a list delete needs a non-empty selection.
  if (fromTree ? node == nullptr : selected.empty()) return;
  // The search node and the tree's top node, which has no parent, are never deleted.
  if (fromTree && (node == view_.FSearchNode() || node->parent == nullptr)) return;

  MessageRequest ask;
  ask.kind = MessageKind::Confirmation;
  ask.buttons = MessageButtons::YesNo;
  ask.text = DeleteQuestionText();
  if (prompter_.ShowMessage(ask) != MessageAnswer::Yes) return;

  if (fromTree) {
    const QString path = view_.NodePath(node);
    // The view moves to the parent before the folder is removed, so it does not stay inside it. On
    // failure it moves back below.
    view_.SetBrowseLocation(view_.NodePath(node->parent), kEveryEntry, false, false);
    session_.SetBusy(true);
    const bool removed =
        engine_.TWLRemoveDirectoryA(session_.State().volume, path.toUtf8().constData()) != 0;
    session_.SetBusy(false);
    if (removed) {
      registry_.EntryDeleted(path);
      view_.DeleteTreeNode(node);
    } else {
      // The folder stays, and so does the view of it.
      const QString error = LastErrorText();
      view_.SetBrowseLocation(path, kEveryEntry, false, false);
      ShowError(DeleteFolderFailedText(path, error));
    }
    view_.FillFileList();
    return;
  }

  session_.SetBusy(true);
  // Each item is tried on its own: a failure is reported and the loop goes on with the rest. The
  // "." and ".." lines are skipped.
  for (const TFatItem& item : selected) {
    if (IsParentOrSelf(item.name)) continue;
    const QString path = JoinPath(item.folder, item.name);
    const QByteArray raw = path.toUtf8();
    if (item.isFolder) {
      if (engine_.TWLRemoveDirectoryA(session_.State().volume, raw.constData()) != 0) {
        registry_.EntryDeleted(path);
        // Only folders have tree nodes to remove.
        if (TTreeNode* gone = view_.FindTreeNode(path)) view_.DeleteTreeNode(gone);
      } else {
        ShowError(DeleteFolderFailedText(path, LastErrorText()));
      }
    } else if (engine_.TWLFileDeleteA(session_.State().volume, raw.constData()) != 0) {
      registry_.EntryDeleted(path);
    } else {
      ShowError(DeleteFileFailedText(path, LastErrorText()));
    }
  }
  session_.SetBusy(false);
  view_.FillFileList();
}

bool TFileOperations::rightListEditing(const TFatItem& item) {
  // The ".." line is never renamed. The caption before the edit is kept so that every refusal in
  // rightListEdited can put it back.
  if (!Writable() || session_.State().busy || item.caption == kParentName) return false;
  FEditOldCaption = item.caption;
  return true;
}

QString TFileOperations::rightListEdited(size_t index, const QString& text) {
  // An index past the list's end changes nothing and restores the old caption.
  if (index >= view_.items.size()) return FEditOldCaption;
  // A name the engine would refuse is refused here with the reason, as for a new folder:
  // the caption snapping back alone reads as if the rename had been taken.
  if (!IsValidEntryName(text)) {
    ShowError(InvalidEntryNameText());
    return FEditOldCaption;
  }
  TFatItem& item = view_.items[index];
  QString s = text;
  // A name shown whole (a folder, a name without a base) has no extension of its own to
  // keep: adding it again would double it.
  const bool shownWhole = item.caption == item.name;
  QString ext = shownWhole ? QString() : SplitNameExt(item.name).extension;
  const QString newExt = TypedExtension(s);
  const QString oldExt = TypedExtension(item.name);
  if (!item.isFolder && !shownWhole && !newExt.isEmpty()) {
    s.chop(newExt.size());
    if (newExt != oldExt) {
      ext = newExt.mid(1);
      startRefreshTimer();
    }
  }
  const QString newName = ext.isEmpty() ? s : s + QLatin1Char('.') + ext;
  // The composed name is checked again, since the kept extension is added after the first check.
  if (!IsValidEntryName(newName)) {
    ShowError(InvalidEntryNameText());
    return FEditOldCaption;
  }
  const QString oldPath = JoinPath(item.folder, item.name);
  // The engine gets the old full path but only the bare new name.
  if (engine_.TWLRenameA(session_.State().volume, oldPath.toUtf8().constData(),
                         newName.toUtf8().constData()) == 0) {
    RenameFailed(item.name, newName);
    return FEditOldCaption;
  }
  const QString newPath = JoinPath(item.folder, newName);
  item.name = newName;
  const NameSplit split = SplitNameExt(newName);
  // The item is stored the way the list shows it: a file with a base shows the base and keeps the
  // lower-cased extension. Otherwise the whole name is the caption.
  if (!item.isFolder && !split.base.isEmpty()) {
    item.extension = split.extension.toLower();
    item.caption = split.base;
  } else {
    item.extension.clear();
    item.caption = newName;
  }
  FollowRename(oldPath, newPath);
  return item.caption;
}

bool TFileOperations::tvDirectoryEditing(TTreeNode* node) {
  if (!Writable() || session_.State().busy || !node) return false;
  // The root and search nodes are not renamed. The path is saved now because the node's text
  // changes once the edit ends.
  if (node == view_.FRootNode() || node == view_.FSearchNode() || !node->parent) return false;
  FTreeEditOldText = node->text;
  FTreeEditPath = view_.NodePath(node);
  return true;
}

QString TFileOperations::tvDirectoryEdited(TTreeNode* node, const QString& text) {
  const QString s = text.trimmed();
  if (!node || !node->parent) return FTreeEditOldText;
  if (!IsValidEntryName(s)) {
    ShowError(InvalidEntryNameText());
    return FTreeEditOldText;
  }
  if (engine_.TWLRenameA(session_.State().volume, FTreeEditPath.toUtf8().constData(),
                         s.toUtf8().constData()) == 0) {
    RenameFailed(FTreeEditOldText, s);
    return FTreeEditOldText;
  }
  // The new path is the parent part of the old path joined with the new name.
  FollowRename(FTreeEditPath, JoinPath(SplitLastComponent(FTreeEditPath).first, s));
  node->text = s;
  return s;
}

void TFileOperations::RenameFailed(const QString& oldName, const QString& newName) {
  // A name another entry has: the caption snapping back alone would read as if the other
  // entry had been replaced or the rename taken. Other failures undo the edit silently,
  // and so does a change of case alone: the entry that holds that name is this one.
  if (engine_.TWLGetLastError(session_.State().volume) == TWL_ERROR_NAME_EXISTS &&
      newName.compare(oldName, Qt::CaseInsensitive) != 0)
    ShowError(NameTakenText(newName));
}

void TFileOperations::FollowRename(const QString& oldPath, const QString& newPath) {
  if (TTreeNode* root = view_.FRootNode()) {
    // The tree node is found by its old path and given only the new last component.
    TFolderView::RenameTreeNode(oldPath, SplitLastComponent(newPath).rest, root);
  }
  // The shown folder, the last search and the list's folders may lie inside the entry.
  session_.EntryMoved(oldPath, newPath);
  if (view_.FSearchDone) view_.FSearchPath = RebasePath(view_.FSearchPath, oldPath, newPath);
  // Every list item's folder is rebased, so later JoinPath(item.folder, item.name) calls lead to
  // the entry's new place.
  for (TFatItem& item : view_.items) item.folder = RebasePath(item.folder, oldPath, newPath);
  registry_.EntryRenamed(oldPath, newPath);
}

std::optional<TPropertiesData> TFileOperations::ReadProperties(const TFatItem& item) const {
  if (!session_.State().volumeOpen || IsParentOrSelf(item.name)) return std::nullopt;
  TPropertiesData data;
  data.path = JoinPath(item.folder, item.name);
  const QByteArray raw = data.path.toUtf8();
  data.attributes = engine_.TWLFileGetAttrA(session_.State().volume, raw.constData());
  // A result of 0xFF is taken as the entry being unreadable, and nothing is shown.
  if (data.attributes == 0xFF) return std::nullopt;
  data.readOnly = (data.attributes & TWL_ATTR_READ_ONLY) != 0;
  data.hidden = (data.attributes & TWL_ATTR_HIDDEN) != 0;
  data.system = (data.attributes & TWL_ATTR_SYSTEM) != 0;
  data.archive = (data.attributes & TWL_ATTR_ARCHIVE) != 0;
  NameSplit split = SplitNameExt(SplitLastComponent(data.path).rest);
  // When the split leaves no base, the name is shown as a dot followed by the extension part.
  if (split.base.isEmpty()) split.base = QLatin1Char('.') + split.extension;
  data.name = split.base;
  data.type = split.extension;
  data.size = (data.attributes & TWL_ATTR_FOLDER) != 0 ? QStringLiteral("Verzeichnis")
                                                       : FormatDottedByteCount(item.size);
  TWLDateTime created{}, written{}, accessed{};
  engine_.TWLFileGetDateTimeA(session_.State().volume, raw.constData(), TWL_TIME_CREATED, &created);
  engine_.TWLFileGetDateTimeA(session_.State().volume, raw.constData(), TWL_TIME_LAST_WRITE,
                              &written);
  engine_.TWLFileGetDateTimeA(session_.State().volume, raw.constData(), TWL_TIME_LAST_ACCESS,
                              &accessed);
  data.created = ShowEngineDateTime(created, true);
  data.modified = ShowEngineDateTime(written, true);
  data.accessed = ShowEngineDateTime(accessed, false);
  data.editable = Writable();
  return data;
}

bool TFileOperations::ApplyProperties(const TPropertiesData& shown, bool readOnly, bool hidden,
                                      bool system, bool archive) {
  if (!Writable() || !shown.editable) return false;
  // Only the folder bit is kept from the shown attributes, and the rest is rebuilt from the four
  // boxes. Any other bit shown becomes a difference, so it is written.
  uint32_t attributes = shown.attributes & TWL_ATTR_FOLDER;
  if (readOnly) attributes |= TWL_ATTR_READ_ONLY;
  if (hidden) attributes |= TWL_ATTR_HIDDEN;
  if (system) attributes |= TWL_ATTR_SYSTEM;
  if (archive) attributes |= TWL_ATTR_ARCHIVE;
  if (attributes == shown.attributes) return false;
  engine_.TWLFileSetAttrA(session_.State().volume, shown.path.toUtf8().constData(), attributes);
  return true;
}

bool TFileOperations::CanDropOnTreeNode(const TTreeNode* node,
                                        const std::vector<TFatItem>& selected) const {
  if (!node || node == view_.FSearchNode() || !Writable()) return false;
  // At the top folder (empty current path), the node with that label refuses drops.
  if (session_.State().currentPath.isEmpty() && node->text == QStringLiteral("-= Vesp Image =-")) {
    return false;
  }
  const QString target = view_.NodePath(node);
  // A drop on the folder the list shows would move nothing.
  if (IsSamePath(target, session_.State().currentPath)) return false;
  std::vector<const TFatItem*> moved;
  for (const TFatItem& item : selected) {
    if (!IsParentOrSelf(item.name)) moved.push_back(&item);
  }
  // The source folder is taken from the first moved item.
  if (moved.empty() || IsSamePath(moved.front()->folder, target)) return false;
  for (const TFatItem* item : moved) {
    if (!item->isFolder) continue;
    // "abc" may go into "abcd", never into itself or anything below it.
    if (IsSameOrBelowPath(target, JoinPath(item->folder, item->name))) return false;
    if (IsSamePath(item->folder, target)) return false;
  }
  return true;
}

int TFileOperations::MoveEntries(const QStringList& paths, const QString& target) {
  if (!Writable() || session_.State().busy) return 0;
  int moved = 0;
  for (const QString& path : paths) {
    if (path.isEmpty()) continue;
    if (engine_.TWLMoveA(session_.State().volume, path.toUtf8().constData(),
                         target.toUtf8().constData()) == 0) {
      ShowError(MoveFailedText(path, LastErrorText()));
      continue;
    }
    ++moved;
    // The new path is the target joined with the entry's last component. The session and registry
    // follow it, and the old tree node is removed.
    const QString newPath = JoinPath(target, SplitLastComponent(path).rest);
    session_.EntryMoved(path, newPath);
    registry_.EntryRenamed(path, newPath);
    if (TTreeNode* gone = view_.FindTreeNode(path)) view_.DeleteTreeNode(gone);
  }
  return moved;
}

}  // namespace vesp::browser
