/*
 * Hands selected container entries to other programs by drag and drop or the clipboard, copying
 * their contents only when a drop asks for them. Offer plans what is handed over: the selected
 * entries with their sizes, then the contents of each selected folder. MakeMimeData wraps that
 * plan in a TVirtualFileMimeData, whose first text/uri-list request runs Stage. Stage makes a
 * fresh private folder, creates the folders and streams the files into it through StageFile, which
 * registers each complete copy with the export registry. RemoveEmptyStagingFolders later deletes
 * staging folders that the wiping has emptied.
 */
#include "browser/model/transfers/DragStaging.h"

#include "browser/model/base/LocalFiles.h"
#include "browser/model/base/Texts.h"
#include "browser/model/base/VolumePath.h"
#include "browser/model/engines/EngineHandles.h"
#include "browser/model/engines/EngineTexts.h"
#include "browser/model/transfers/ExportJobs.h"
#include "browser/model/transfers/FatAction.h"
#include "browser/model/transfers/LocalExport.h"
#include "browser/model/transfers/LocalTree.h"

#include <QFile>

#include <ftw.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace vesp::browser {

namespace {

constexpr const char* kUriListFormat = "text/uri-list";

// Rounds up, so a percent that has started already shows: 1 of 3 bytes gives 34, and a zero total
// gives 0.
int PercentOf(uint64_t done, uint64_t total) {
  if (total == 0) return 0;
  return static_cast<int>(
      std::ceil(static_cast<double>(done) * 100.0 / static_cast<double>(total)));
}

QString CannotStageFolderLine(const QString& localPath, int error) {
  return QStringLiteral("Kann Verzeichnis %1 nicht anlegen! Fehlermeldung: %2")
      .arg(HtmlEscape(localPath), SystemErrorText(error));
}

}  // namespace

// The offer as a drop target or the clipboard sees it. The contents are copied on the
// first request for the file list and handed out again on later ones; once the container
// the offer came from is closed, nothing is handed out.
class TVirtualFileMimeData : public QMimeData {
 public:
  // The offer is kept by value, but staging only weakly, so mime data that outlive the staging
  // object hand out nothing.
  TVirtualFileMimeData(TDragOffer offer, std::weak_ptr<TDragStaging*> staging)
      : offer_(std::move(offer)), staging_(std::move(staging)) {}

  QStringList formats() const override {
    return {QString::fromLatin1(kUriListFormat), QString::fromLatin1(kVirtualFilesFormat)};
  }

 protected:
  // The virtual-files format answers with the open serial as decimal text and copies nothing. The
  // URI list needs the staging object alive and the same open of the container. The first such
  // request stages and later ones reuse the cached URLs; when Stage yields nothing, staged_ stays
  // false and a later request tries again.
  QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
    if (mimeType == QLatin1String(kVirtualFilesFormat)) {
      return QByteArray::number(static_cast<qulonglong>(offer_.openSerial));
    }
    if (mimeType != QLatin1String(kUriListFormat)) return {};
    const std::shared_ptr<TDragStaging*> staging = staging_.lock();
    if (!staging) return {};
    const TBrowserSession& s = (*staging)->session_;
    if (!s.State().volumeOpen || s.State().openSerial != offer_.openSerial) return {};
    if (!staged_) {
      QStringList errors;
      const QStringList local = (*staging)->Stage(offer_, &errors);
      if (local.isEmpty()) return {};
      staged_ = true;
      for (const QString& path : local) urls_ << QUrl::fromLocalFile(path);
    }
    // A byte-array request gets the encoded URLs, each ended by CRLF as text/uri-list lines; any
    // other type gets a list of QUrl variants.
    if (type.id() == QMetaType::QByteArray) {
      QByteArray bytes;
      for (const QUrl& url : urls_) bytes += url.toEncoded() + "\r\n";
      return bytes;
    }
    QList<QVariant> list;
    for (const QUrl& url : urls_) list << QVariant(url);
    return list;
  }

 private:
  TDragOffer offer_;
  std::weak_ptr<TDragStaging*> staging_;
  mutable bool staged_ = false;
  mutable QList<QUrl> urls_;
};

QStringList CollectSelectedPaths(const std::vector<TFatItem>& selected) {
  QStringList paths;
  for (const TFatItem& item : selected) {
    if (item.name == QStringLiteral(".") || item.name == QStringLiteral("..")) continue;
    paths << JoinPath(item.folder, item.name);
  }
  return paths;
}

// alive_ holds a pointer to this object. Mime data keep only weak copies, so once this object is
// gone their lock fails.
TDragStaging::TDragStaging(TBrowserSession& session, TTWLFlatEngine& engine,
                           TExportRegistry& registry)
    : session_(session),
      engine_(engine),
      registry_(registry),
      alive_(std::make_shared<TDragStaging*>(this)) {}

TDragStaging::~TDragStaging() = default;

// The serial is recorded even when no container is open. Such an offer has no top-level names, so
// Stage refuses it.
TDragOffer TDragStaging::Offer(const std::vector<TFatItem>& selected) const {
  TDragOffer offer;
  offer.openSerial = session_.State().openSerial;
  if (!session_.State().volumeOpen) return offer;
  std::vector<std::pair<QString, QString>> folders;  // volume path, name
  for (const TFatItem& item : selected) {
    if (item.name == QStringLiteral(".") || item.name == QStringLiteral("..")) continue;
    TOfferedEntry entry;
    entry.volumePath = JoinPath(item.folder, item.name);
    // A name from the container becomes a local file name: it must stay one component.
    if (!IsSafeLocalName(item.name)) {
      offer.errors << UnsafeNameError(entry.volumePath);
      continue;
    }
    const QByteArray path = entry.volumePath.toUtf8();
    const uint32_t attributes = engine_.TWLFileGetAttrA(session_.State().volume, path.constData());
    entry.name = item.name;
    // An attribute word of 0xFF counts as not a folder, so the entry is handled as a file. A size
    // of 0xFFFFFFFF marks the size as unknown and adds 0 to the total.
    entry.isFolder = attributes != 0xFF && (attributes & TWL_ATTR_FOLDER) != 0;
    if (!entry.isFolder) {
      const uint32_t size = engine_.TWLFileGetSizeA(session_.State().volume, path.constData());
      entry.sizeKnown = size != 0xFFFFFFFFu;
      entry.size = entry.sizeKnown ? size : 0;
      offer.total += entry.size;
    } else {
      folders.emplace_back(entry.volumePath, entry.name);
    }
    offer.topLevel << entry.name;
    offer.entries.push_back(std::move(entry));
  }
  // Folders are walked only after the loop, so entries hold the selected ones first and the walked
  // contents after them. Each walked name is a relative local path that starts with the folder's
  // name, and walk errors go to offer.errors.
  for (const auto& [volumePath, name] : folders) {
    std::vector<TFatAction> actions;
    uint64_t bytes = 0;
    TFolderWalk walk{engine_, session_.State().volume, offer.errors, {}, 0};
    CollectFolderActions(actions, volumePath, bytes, name, walk);
    for (const TFatAction& action : actions) {
      TOfferedEntry entry;
      entry.volumePath = action.VolumePath;
      entry.name = action.LocalPath;
      entry.isFolder = action.IsFolder;
      entry.sizeKnown = !action.IsFolder;
      entry.size = action.Size;
      offer.entries.push_back(std::move(entry));
    }
    offer.total += bytes;
  }
  return offer;
}

// Refuses when the container is closed, was reopened since the offer, a job runs, or there is no
// top-level name. Without an errors list the lines go to a local one, which still reaches
// errorsFound.
QStringList TDragStaging::Stage(const TDragOffer& offer, QStringList* errors) {
  QStringList none;
  QStringList ownErrors;
  QStringList& lines = errors ? *errors : ownErrors;
  if (!session_.State().volumeOpen || session_.State().openSerial != offer.openSerial ||
      session_.State().busy || jobRunning() || offer.topLevel.isEmpty()) {
    return none;
  }
  const QString root = MakeStagingRoot(lines);
  if (root.isEmpty()) return none;
  // The copies' records keep the folder's descriptor: wiping and taking back walk from it.
  const auto shared = std::make_shared<const TLocalTree>(root);
  const TLocalTree& tree = *shared;
  if (!tree.IsOpen()) {
    lines << CannotStageFolderLine(root, errno);
    return none;
  }

  session_.BeginJob();
  session_.SetAction(QStringLiteral("Übertrage"));
  session_.viewChanged();

  bool cancelled = false;
  StagingProgress progress{offer.total};
  QStringList failed;  // names whose copy is missing or incomplete
  for (const TOfferedEntry& entry : offer.entries) {
    if (cancelled) break;
    // Below a folder that could not be made nothing can be made either.
    bool below = false;
    // The prefix check appends "/", so a failed "sub" skips "sub/a.txt" but not "subway/a.txt".
    for (const QString& f : failed) below = below || entry.name.startsWith(f + QLatin1Char('/'));
    if (below) continue;
    const LocalKind kind = tree.KindOf(entry.name);
    if (entry.isFolder) {
      // A folder already there, such as a second selected entry of that name, is reused. Any other
      // kind at that name is reported with EEXIST.
      if (kind == LocalKind::Folder) continue;
      if (kind != LocalKind::Missing || !tree.MakeFolder(entry.name)) {
        lines << CannotStageFolderLine(JoinLocalPath(root, entry.name),
                                       kind == LocalKind::Missing ? errno : EEXIST);
        failed << entry.name;
      }
      continue;
    }
    // Two selected entries of one name (a search over folders): the first one is handed over.
    if (kind != LocalKind::Missing) continue;
    switch (StageFile(shared, root, entry, progress, lines)) {
      case StageOutcome::Staged:
        break;
      case StageOutcome::Failed:
        failed << entry.name;
        break;
      case StageOutcome::Cancelled:
        cancelled = true;
        break;
    }
  }

  session_.EndJob();
  session_.viewChanged();
  if (!lines.isEmpty()) errorsFound(lines);
  if (cancelled) return none;
  QStringList local;
  // Only top-level names are handed out, so a selected folder becomes one URL. A folder whose
  // contents partly failed is still handed out with whatever it holds.
  for (const QString& name : offer.topLevel) {
    if (failed.contains(name)) continue;
    if (tree.KindOf(name) == LocalKind::Missing) continue;
    local << JoinLocalPath(root, name);
  }
  return local;
}

// A fresh folder only we can enter for every drop: nobody can plant a link there, and
// two drops of equal names never meet. Empty when none could be made.
QString TDragStaging::MakeStagingRoot(QStringList& lines) {
  // Each root is remembered in roots_ for RemoveEmptyStagingFolders. On failure the error line
  // shows the pattern as mkdtemp left it.
  QByteArray pattern =
      QFile::encodeName(JoinLocalPath(GetTempDir(), QStringLiteral("vesp-drag-XXXXXX")));
  if (::mkdtemp(pattern.data()) == nullptr) {
    lines << CannotStageFolderLine(QFile::decodeName(pattern), errno);
    return QString();
  }
  const QString root = QFile::decodeName(pattern);
  roots_ << root;
  return root;
}

TDragStaging::StageOutcome TDragStaging::StageFile(const std::shared_ptr<const TLocalTree>& shared,
                                                   const QString& root, const TOfferedEntry& entry,
                                                   StagingProgress& progress, QStringList& lines) {
  const TLocalTree& tree = *shared;
  const QByteArray volumePath = entry.volumePath.toUtf8();
  VolumeFile file{engine_, engine_.TWLFileOpenA(session_.State().volume, volumePath.constData(),
                                                TWL_OPEN_READ)};
  if (file.handle == TWL_INVALID_FILE) {
    lines << CannotOpenLine(entry.volumePath,
                            RawEngineErrorText(engine_.TWLGetLastError(session_.State().volume)));
    return StageOutcome::Failed;
  }
  session_.SetDetail(entry.volumePath);
  session_.viewChanged();
  // Progress counts over the whole offer: with 100 bytes done before this file and 50 written of
  // it, done is 150, which is 75 percent of a 200-byte total. The view is redrawn only when the
  // percent changes, but events are processed after every block. Returning true stops the copy
  // once the job is cancelled or the container is closed.
  const uint64_t before = progress.done;
  const QString relative = entry.name;
  const CopyOutcome out = CopyVolumeFileWith(
      engine_, session_.State().volume, file.handle, entry.size,
      [&tree, &relative] { return tree.CreateFile(relative); },
      [&tree, &relative] { tree.WipeFile(relative); },
      ExportBlockSize(session_.State().localSource, entry.size),
      [&](uint64_t written) {
        progress.done = before + written;
        const int percent = PercentOf(progress.done, progress.total);
        if (percent != progress.lastPercent) {
          progress.lastPercent = percent;
          session_.SetProgress(percent);
          session_.viewChanged();
        }
        processEvents();
        return session_.State().cancelJob || !session_.State().volumeOpen;
      });
  // Only a complete copy is registered, together with the shared tree so the registry can wipe it
  // later. Create and write failures name the local path with the system error; read failures name
  // the container path with the engine's error.
  switch (out.result) {
    case CopyResult::Complete:
      registry_.RegisterExportedFile(JoinLocalPath(root, relative), entry.volumePath, false,
                                     shared);
      return StageOutcome::Staged;
    case CopyResult::Cancelled:
      return StageOutcome::Cancelled;
    case CopyResult::CreateFailed:
    case CopyResult::WriteFailed:
      lines << CannotReadLine(JoinLocalPath(root, relative), SystemErrorText(out.systemError));
      return StageOutcome::Failed;
    case CopyResult::ReadFailed:
      lines << CannotReadLine(entry.volumePath, RawEngineErrorText(out.engineError));
      return StageOutcome::Failed;
  }
  return StageOutcome::Failed;
}

// FTW_DEPTH visits each folder after its contents, FTW_PHYS never follows links, and 16 caps the
// descriptors nftw keeps open. A root that still exists afterwards stays in roots_ for the next
// call.
void TDragStaging::RemoveEmptyStagingFolders() {
  QStringList kept;
  for (const QString& root : roots_) {
    // Depth first and never through a link: each folder after its contents; rmdir leaves
    // any folder that still holds something.
    ::nftw(
        QFile::encodeName(root).constData(),
        [](const char* path, const struct stat*, int kind, struct FTW*) {
          if (kind == FTW_DP) ::rmdir(path);
          return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
    if (::access(QFile::encodeName(root).constData(), F_OK) == 0) kept << root;
  }
  roots_ = kept;
}

std::unique_ptr<QMimeData> TDragStaging::MakeMimeData(const TDragOffer& offer) {
  return std::make_unique<TVirtualFileMimeData>(offer, alive_);
}

}  // namespace vesp::browser
