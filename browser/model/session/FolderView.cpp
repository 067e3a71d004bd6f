#include "browser/model/session/FolderView.h"

#include "browser/model/engines/EngineDates.h"
#include "browser/model/engines/EngineTexts.h"

#include "browser/model/engines/EngineHandles.h"
#include "browser/model/session/ProgramIcon.h"
#include "browser/model/session/Utilities.h"

#include <QSet>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace vesp::browser {
namespace {

const QString kParent = QStringLiteral("..");
const QString kSelf = QStringLiteral(".");
const QString kAll = QStringLiteral("*");

// The creation time as the list sorts by it: the engine's wall-clock fields taken as they
// are, without a time-zone lookup per entry (which costs a file check each time); an
// invalid time counts as now.
QDateTime CreationSortTime(const TWLDateTime& v) {
  const QDate date(v.year, v.month, v.day);
  const QTime time(v.hour, v.minute, v.second, std::min<int>(v.hundredths, 99) * 10);
  if (!date.isValid() || !time.isValid()) {
    const QDateTime now = QDateTime::currentDateTime();
    return QDateTime(now.date(), now.time(), Qt::UTC);
  }
  return QDateTime(date, time, Qt::UTC);
}

}  // namespace

QString EngineNameText(const void* field) {
  // The find record is packed: its UTF-16 fields may sit at odd addresses, so the units
  // are copied out one by one instead of being read in place.
  const auto* bytes = static_cast<const unsigned char*>(field);
  QString text;
  for (size_t i = 0; i < TWL_FIND_NAME_CHARS; ++i) {
    char16_t unit = 0;
    std::memcpy(&unit, bytes + i * sizeof unit, sizeof unit);
    if (unit == 0) break;
    text.append(QChar(unit));
  }
  return text;
}

QString FindDisplayName(const TWLFindData& find) {
  return EngineNameText(reinterpret_cast<const unsigned char*>(&find) +
                        offsetof(TWLFindData, displayName));
}

QString FindFolder(const TWLFindData& find) {
  return EngineNameText(reinterpret_cast<const unsigned char*>(&find) +
                        offsetof(TWLFindData, folder));
}

TTreeNode* TTreeNode::AddChild(const QString& childText) {
  auto node = std::make_unique<TTreeNode>();
  node->text = childText;
  node->parent = this;
  children.push_back(std::move(node));
  return children.back().get();
}

TTreeNode* TTreeNode::ChildByText(const QString& childText) const {
  for (const auto& c : children) {
    if (c->text == childText) return c.get();
  }
  return nullptr;
}

void TTreeNode::SortChildren() {
  std::stable_sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
    return a->text.compare(b->text, Qt::CaseInsensitive) < 0;
  });
}

QStringList TTreeNode::ChildTexts() const {
  QStringList texts;
  for (const auto& c : children) texts << c->text;
  return texts;
}

TFolderView::TFolderView(TBrowserSession& session, TTWLFlatEngine& engine, IPrompter& prompter)
    : session_(session), engine_(engine), prompter_(prompter) {}

void TFolderView::SetBrowseLocation(const QString& path, const QString& mask, bool search,
                                    bool recursive) {
  session_.SetBrowseLocation(path, mask, search, recursive);
  if (search) {
    FSearchPath = path;
    FSearchMask = mask;
    FSearchRecursive = recursive;
    FSearchDone = true;
  }
}

void TFolderView::ResetFolderTree(bool empty) {
  SetBrowseLocation(QString(), kAll, false, false);
  selected_ = nullptr;
  top_.clear();
  items.clear();
  imageIndexes.clear();
  if (!empty) {
    // The top level is always the root and the search node, in this order.
    auto root = std::make_unique<TTreeNode>();
    root->text = session_.GetVolumeLabelText();
    auto search = std::make_unique<TTreeNode>();
    search->text = QStringLiteral("Suche");
    top_.push_back(std::move(root));
    top_.push_back(std::move(search));
    selected_ = FRootNode();
    tvDirectoryChange(selected_);
  }
  viewChanged();
}

void TFolderView::ClearVolumeLists() {
  items.clear();
  imageIndexes.clear();
  FSearchDone = false;
  FSearchPath.clear();
  FSearchMask.clear();
  FSearchRecursive = false;
}

TFatItem TFolderView::MakeItem(const TWLFindData& find) const {
  TFatItem item;
  item.name = FindDisplayName(find);
  item.folder = FindFolder(find);
  item.isFolder = (find.attributes & TWL_ATTR_FOLDER) != 0;
  item.size = find.fileSize;
  item.attributes = find.attributes;
  item.lastWrite = find.lastWrite;
  item.date = CreationSortTime(find.created);
  const NameSplit split = SplitNameExt(item.name);
  if (item.isFolder || item.name == kParent || split.base.isEmpty()) {
    item.caption = item.name;
  } else {
    item.caption = split.base;
    item.extension = split.extension.toLower();
  }
  const bool hasExtension = !item.isFolder && !split.base.isEmpty() && !split.extension.isEmpty();
  item.sizeText = item.isFolder ? QString() : ListSizeText(item.size);
  item.typeText = item.isFolder ? QStringLiteral("Verzeichnis")
                                : (hasExtension ? split.extension : QStringLiteral("Datei"));
  item.dateText = FormatEngineDateTime(find.lastWrite);
  return item;
}

void TFolderView::FillFileList() {
  if (!session_.State().volumeOpen || fillDepth_ > 2) return;
  ++fillDepth_;
  TTreeNode* parent = nullptr;
  QSet<QString> present;  // case-folded texts of the parent's children
  if (session_.State().searchMode) {
    parent = FSearchNode();
    pathColumnShown = true;
  } else {
    if (pathColumnShown) FPathWidth = pathColumnWidthShown;
    pathColumnShown = false;
    parent = FindTreeNodeForPath();
    if (parent) {
      for (const QString& text : parent->ChildTexts()) present.insert(text.toCaseFolded());
    }
  }
  items.clear();
  imageIndexes.clear();

  const QByteArray folder = session_.State().currentPath.toUtf8();
  TWLFindData* find = nullptr;
  if (session_.State().searchMode) {
    const QByteArray mask = session_.State().mask.toUtf8();
    find = engine_.TWLFindFirstExA(session_.State().volume, folder.constData(), mask.constData(),
                                   session_.State().recursive ? 1u : 0u);
  } else {
    find = engine_.TWLFindFirstA(session_.State().volume, folder.constData());
  }
  FindGuard guard{engine_, find};
  bool childrenAdded = false;
  for (int n = 0; find && find->status == TWL_FIND_ENTRY && n < kMaxEntries; ++n) {
    TFatItem item = MakeItem(*find);
    engine_.TWLFindNext(find);
    if (item.name == kSelf) continue;
    if (!session_.State().searchMode && parent && item.isFolder && item.name != kParent &&
        !present.contains(item.name.toCaseFolded())) {
      parent->AddChild(item.name);
      present.insert(item.name.toCaseFolded());
      childrenAdded = true;
    }
    items.push_back(std::move(item));
  }
  if (childrenAdded) parent->SortChildren();
  // A listing cut short by a read error keeps what it found, and says that it is cut.
  if (find && find->status != TWL_FIND_ENTRY && find->status != TWL_FIND_NO_MORE) {
    ReportListingFailure(find->status);
  }
  SortListItems(items, FSortMode);
  imageIndexes.reserve(items.size());
  listingStarted();
  for (const TFatItem& item : items) imageIndexes.push_back(imageIndexOf(item));

  if (parent) {
    parent->expanded = true;
    SelectNode(parent);
  }
  session_.RefreshFreeSpace();
  --fillDepth_;
  viewChanged();
}

void TFolderView::ReportListingFailure(int32_t status) {
  const int32_t code = engine_.TWLGetLastError(session_.State().volume);
  const QString text = ListingFailedText(session_.State().currentPath, code != 0 ? code : status);
  session_.Log().LogEntry(QStringLiteral("Fehler"), HtmlEscape(text), kLogRed);
  session_.SetAction(QStringLiteral("Fehler"));
  session_.SetDetail(text);
}

QString ListingFailedText(const QString& folder, int32_t code) {
  return QStringLiteral(
             "Verzeichnis \"%1\" konnte nicht vollständig gelesen werden! "
             "Fehlermeldung: %2")
      .arg(folder.isEmpty() ? QStringLiteral("\\") : folder, RawEngineErrorText(code));
}

QString TFolderView::NodePath(const TTreeNode* node) const {
  QStringList parts;
  for (const TTreeNode* n = node; n && n->parent; n = n->parent) parts.prepend(n->text);
  // Nodes below the root only; the search node has no parent either.
  return parts.join(QLatin1Char('\\'));
}

TTreeNode* TFolderView::FindChildNode(const QString& path, TTreeNode* start) {
  TTreeNode* node = start;
  QString rest = path;
  for (int guard = 0; node && !rest.isEmpty() && guard < 4096; ++guard) {
    const PathSplit split = SplitFirstComponent(rest);
    node = node->ChildByText(split.first);
    rest = split.rest;
  }
  return node;
}

void TFolderView::RenameTreeNode(const QString& path, const QString& newText, TTreeNode* start) {
  if (TTreeNode* node = FindChildNode(path, start)) node->text = newText;
}

void TFolderView::DeleteTreeNode(TTreeNode* node) {
  if (!node || !node->parent) return;
  for (const TTreeNode* n = selected_; n; n = n->parent) {
    if (n == node) {
      selected_ = node->parent;
      break;
    }
  }
  auto& siblings = node->parent->children;
  for (auto it = siblings.begin(); it != siblings.end(); ++it) {
    if (it->get() == node) {
      siblings.erase(it);
      return;
    }
  }
}

TTreeNode* TFolderView::FindTreeNode(const QString& path) const {
  if (!FRootNode()) return nullptr;
  return FindChildNode(path, FRootNode());
}

TTreeNode* TFolderView::FindTreeNodeForPath() {
  if (!FRootNode()) return nullptr;
  if (TTreeNode* node = FindTreeNode(session_.State().currentPath)) return node;
  return RebuildTreePath();
}

void TFolderView::ListSubfolders(TTreeNode* node) {
  const QByteArray folder = NodePath(node).toUtf8();
  TWLFindData* find = engine_.TWLFindFirstA(session_.State().volume, folder.constData());
  FindGuard guard{engine_, find};
  for (int n = 0; find && find->status == TWL_FIND_ENTRY && n < kMaxEntries; ++n) {
    if ((find->attributes & TWL_ATTR_FOLDER) != 0) {
      const QString name = FindDisplayName(*find);
      if (name != kSelf && name != kParent) node->AddChild(name);
    }
    engine_.TWLFindNext(find);
  }
  node->SortChildren();
}

TTreeNode* TFolderView::RebuildTreePath() {
  TTreeNode* node = FRootNode();
  if (!node) return nullptr;
  if (selected_ && selected_ != FSearchNode()) selected_ = nullptr;  // its node goes away
  node->children.clear();
  QString rest = session_.State().currentPath;
  for (int guard = 0; !rest.isEmpty() && guard < 4096; ++guard) {
    const PathSplit split = SplitFirstComponent(rest);
    ListSubfolders(node);
    node->expanded = true;
    node = node->ChildByText(split.first);
    if (!node) return nullptr;
    rest = split.rest;
  }
  return node;
}

bool TFolderView::AskSearchMask() {
  const auto mask =
      prompter_.InputText(QStringLiteral("Suche nach"), QStringLiteral("Dateimaske"), QString());
  if (!mask) return false;
  SetBrowseLocation(session_.State().currentPath, *mask, true, true);
  return true;
}

bool TFolderView::CanEnterTreeNode(TTreeNode* node) {
  if (!session_.State().volumeOpen) return false;
  if (node != FSearchNode() || FSearchDone) return true;
  if (!AskSearchMask()) return false;
  FillFileList();
  return true;
}

bool TFolderView::SelectNode(TTreeNode* node) {
  if (!node || node == selected_) return false;
  if (session_.State().busy || !CanEnterTreeNode(node)) return false;
  // The search asked for above may have selected the node already.
  if (node == selected_) return true;
  selected_ = node;
  tvDirectoryChange(node);
  return true;
}

void TFolderView::tvDirectoryChange(TTreeNode* node) {
  if (!node) return;
  if (node == FSearchNode()) {
    SetBrowseLocation(FSearchPath, FSearchMask, true, FSearchRecursive);
  } else {
    SetBrowseLocation(NodePath(node), kAll, false, false);
  }
  FillFileList();
}

void TFolderView::rightListDblClick(size_t index) {
  if (session_.State().busy || index >= items.size()) return;
  const TFatItem item = items[index];
  if (item.name == kParent) {
    GoUp();
  } else if (item.isFolder) {
    SetBrowseLocation(JoinPath(item.folder, item.name), kAll, false, false);
    FillFileList();
  } else {
    // A program or script from a container may run as soon as the desktop opens it.
    if (NeedsProgramQuestion(engine_, session_.State().volume, JoinPath(item.folder, item.name),
                             item.name)) {
      MessageRequest ask;
      ask.kind = MessageKind::Confirmation;
      ask.buttons = MessageButtons::YesNo;
      ask.text = ExecutableOpenQuestion(item.name);
      if (prompter_.ShowMessage(ask) != MessageAnswer::Yes) return;
    }
    openFile(item);
  }
}

QString ExecutableOpenQuestion(const QString& name) {
  return QStringLiteral(
             "Die Datei \"%1\" ist ein Programm oder Skript und kann beim Öffnen "
             "ausgeführt werden.\r\n\r\nMöchten Sie die Datei wirklich öffnen?")
      .arg(name);
}

void TFolderView::rightListColumnClick(int column) {
  FSortMode = SortModeAfterColumnClick(FSortMode, column);
  std::vector<std::pair<TFatItem, int>> lines;
  lines.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    lines.emplace_back(std::move(items[i]), imageIndexes[i]);
  std::stable_sort(lines.begin(), lines.end(), [this](const auto& a, const auto& b) {
    return CompareListItems(a.first, b.first, FSortMode) < 0;
  });
  items.clear();
  imageIndexes.clear();
  for (auto& [item, image] : lines) {
    items.push_back(std::move(item));
    imageIndexes.push_back(image);
  }
  viewChanged();
}

void TFolderView::acSearchExecute() {
  if (AskSearchMask()) FillFileList();
}

bool TFolderView::IsFilteredView() const {
  return session_.State().recursive || session_.State().mask != kAll;
}

void TFolderView::GoUp() {
  if (IsFilteredView()) {
    SetBrowseLocation(session_.State().currentPath, kAll, false, false);
  } else {
    SetBrowseLocation(SplitLastComponent(session_.State().currentPath).first, kAll, false, false);
  }
  FillFileList();
}

}  // namespace vesp::browser
