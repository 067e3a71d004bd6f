// Entries of the open container handed to other programs by drag and drop or the
// clipboard: what is offered is planned at once, the contents are copied only when a
// drop or paste asks for them, streamed into a private folder and recorded as exported
// copies, so they are wiped when the container closes.
#pragma once

#include "browser/model/engines/TWLFlatEngine.h"
#include "browser/model/session/BrowserSession.h"
#include "browser/model/transfers/ExportRegistry.h"

#include <QMimeData>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

namespace vesp::browser {

class TLocalTree;
class TVirtualFileMimeData;

// The container paths of the selected list entries, in list order, without "." and "..".
QStringList CollectSelectedPaths(const std::vector<TFatItem>& selected);

// One offered entry: its container path and its name below the offer's root folder
// ("sub/file.txt" for a file in a selected folder "sub").
struct TOfferedEntry {
  QString volumePath;
  QString name;
  bool isFolder = false;
  bool sizeKnown = false;
  uint32_t size = 0;
};

struct TDragOffer {
  uint64_t openSerial = 0;             // the open of the container the entries belong to
  std::vector<TOfferedEntry> entries;  // the selected ones first, then each folder's contents
  QStringList topLevel;                // names of the selected entries
  uint64_t total = 0;                  // sum of the known sizes
  QStringList errors;                  // entries left out by the walk
};

// The data format that marks our own offer: only it may be dropped on the folder tree.
inline constexpr const char* kVirtualFilesFormat = "application/x-vesp-virtual-files";

class TDragStaging {
 public:
  TDragStaging(TBrowserSession& session, TTWLFlatEngine& engine, TExportRegistry& registry);
  ~TDragStaging();
  TDragStaging(const TDragStaging&) = delete;
  TDragStaging& operator=(const TDragStaging&) = delete;

  // Lets the window repaint and take "Abbruch" between two blocks.
  std::function<void()> processEvents = [] {};
  // Whether a worker job (export, import, wipe) runs: then nothing is read.
  std::function<bool()> jobRunning = [] { return false; };
  // The lines of a copy that left entries out.
  std::function<void(const QStringList&)> errorsFound = [](const QStringList&) {};

  // Plans the offer of the selected entries: folders walked with the export's guards.
  TDragOffer Offer(const std::vector<TFatItem>& selected) const;

  // Copies the offer into a fresh private folder and gives the local paths of its
  // selected entries; nothing when the container is closed, another one is open now, a
  // job runs, or the copy was cancelled. Entries that could not be copied are left out
  // and their lines added to errors.
  QStringList Stage(const TDragOffer& offer, QStringList* errors);

  // After the copies were wiped: the folders they were staged in go as well, as far as
  // they are empty (a copy kept on purpose keeps its folders).
  void RemoveEmptyStagingFolders();

  // The data handed to a drop target or the clipboard: the offer, copied on first request.
  std::unique_ptr<QMimeData> MakeMimeData(const TDragOffer& offer);

 private:
  friend class TVirtualFileMimeData;
  struct StagingProgress {
    uint64_t total = 0;
    uint64_t done = 0;
    int lastPercent = -1;
  };
  enum class StageOutcome { Staged, Failed, Cancelled };
  QString MakeStagingRoot(QStringList& lines);
  // Copies one offered file into the staging folder and records it as an exported copy.
  StageOutcome StageFile(const std::shared_ptr<const TLocalTree>& tree, const QString& root,
                         const TOfferedEntry& entry, StagingProgress& progress, QStringList& lines);

  TBrowserSession& session_;
  TTWLFlatEngine& engine_;
  TExportRegistry& registry_;
  // Offers left on the clipboard may outlive the window: they reach it through this.
  std::shared_ptr<TDragStaging*> alive_;
  QStringList roots_;  // the folders staged into
};

}  // namespace vesp::browser
