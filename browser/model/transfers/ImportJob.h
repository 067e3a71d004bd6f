// The import job: copies files and whole folders from the local disks into the folder of
// the open container the list shows. An entry that exists already is replaced through a
// temporary entry beside it, so a failure or a cancel never costs the old entry.
#pragma once

#include "browser/model/engines/TWLFlatEngine.h"
#include "browser/model/session/BrowserSession.h"
#include "browser/model/session/LogBook.h"
#include "browser/model/transfers/ExportRegistry.h"
#include "browser/model/transfers/FatAction.h"
#include "browser/model/transfers/TransferJob.h"
#include "platform/secure_memory.h"
#include "platform/unique_fd.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace vesp::browser {

struct TImportThreadData {
  QString Status;
  QString CurrentFile;
  bool Cancel = false;
  int Percent = 0;
  // Log lines of the worker, handed to the window with its next synchronised call.
  std::vector<LogLine> PendingLog;
  // Local paths of prepared steps that could not be taken back.
  QStringList FailedLocal;
  QStringList DoneLocal;
};

// The three times of a local file as local date-times; a time that cannot be read is the
// current time.
struct LocalFileTimes {
  QDateTime created, lastWrite, lastAccess;
};
LocalFileTimes ReadLocalFileTimes(const QString& path);

// A local date-time as the engine's record, held inside the range a FAT entry can store.
TWLDateTime ToFatDate(const QDateTime& value);

// The three times of a file as the engine's records, held inside that range.
struct FatTimes {
  TWLDateTime created, lastWrite, lastAccess;
};
// Those of a file as statx gave them; a time it did not give is now.
FatTimes FatTimesOf(const struct statx& sx, time_t now);

class TImportJob {
 public:
  TImportJob(TBrowserSession& session, TTWLFlatEngine& engine, LogBook& log,
             TExportRegistry& registry);
  ~TImportJob();
  TImportJob(const TImportJob&) = delete;
  TImportJob& operator=(const TImportJob&) = delete;

  std::function<void()> logChanged = [] {};
  // The list is refreshed when the job ends.
  std::function<void()> refreshList;

  // Starts thrdImportMulti over FImportSources (or the prepared FImportActions).
  void Start() { thrdImportMulti->Start(); }
  void StartWith(const QStringList& sources) {
    if (Running()) return;
    FImportSources = sources;
    Start();
  }
  bool Running() const { return thrdImportMulti->Running(); }

  QStringList FImportSources;
  std::vector<TFatAction> FImportActions;
  bool FImportPrepared = false;
  // The lines the last job showed under "Fehler"; read it while no job runs.
  const QStringList& LastErrors() const { return errors_; }

 private:
  bool thrdImportMultiStart();
  void thrdImportMultiExecute();
  void thrdImportMultiTerminate();
  bool SyncFromSystemToImage();
  // The same at most every 50 ms, for the call made per file: the window shows the newest
  // state at that rate, and the worker does not wait on it for every small file. (A
  // change of the percentage, at most 100 per job, still shows at once.)
  bool SyncWhenDue();
  void Log(const QString& title, const QString& text, uint32_t colour);
  void FlushLog();

  // Plans the steps of one source folder below the shown folder.
  void ScanFolder(const QString& folder, const QString& volumeFolder, int depth);
  bool AddStep(TFatAction step, const QString& name);
  enum class StepEnd { Next, EndJob };
  bool FolderMayHold(const QString& volumePath);
  // Whether size bytes fit; the engine is asked once per job and again only when the count
  // kept since then (TakeSpace, for each entry made) runs short.
  bool RoomFor(uint64_t size);
  void TakeSpace(uint64_t size);
  bool InFailedFolder(const QString& volumePath) const;
  void MakeFolder(const QString& volumePath);
  bool HoldsEntryNamed(const QString& volumePath);
  bool EntryExists(const QString& volumePath);
  // The display name of the entry that answers to the path's name only by its short name
  // ("Jahresbericht.txt" for "JAHRES~1.TXT"); nothing when none does, or when an entry
  // carries the name itself.
  std::optional<QString> ShortNameHolder(const QString& volumePath);
  // Renames the entry at volumePath (known as holderPath) to a free temporary name, so
  // the name is free for a new entry; the temporary path, or empty with reason set.
  QString StepAside(const QString& volumePath, const QString& holderPath, QString& reason);
  // Renames the entry back to its own name; a failure leaves it under the temporary name
  // and says where.
  void PutBack(const QString& aside, const QString& volumePath);
  bool SwapInNewEntry(const QString& volumePath, const QString& temporary);
  // The steps of one file's import: its source opened (and checked a regular file), its
  // bytes copied into the new entry and checked complete once the entry is closed, the
  // entry given the source's times and put in place.
  // A source file as it was when it was opened.
  struct SourceState {
    int64_t size = 0;
    struct timespec mtime {};
    FatTimes times{};
  };
  platform::UniqueFd OpenSource(const TFatAction& step, SourceState& state);
  enum class CopyEnd { Copied, Failed, Cancelled };
  // expected: the source's size when it was opened.
  CopyEnd CopyIntoEntry(const TFatAction& step, int local, uint64_t expected, TWLFileHandle file,
                        uint64_t& written, uint64_t& done, uint64_t total, int& last);
  bool CopyArrivedWhole(const TFatAction& step, int local, const SourceState& before,
                        const QString& target, uint64_t written);
  bool SetUpNewEntry(const TFatAction& step, const QString& target,
                     std::optional<uint8_t> oldAttributes, const FatTimes& times);
  StepEnd ImportFile(const TFatAction& step, uint64_t& done, uint64_t total, int& last);

  TBrowserSession& session_;
  TTWLFlatEngine& engine_;
  LogBook& log_;
  TExportRegistry& registry_;
  std::unique_ptr<TImportThreadData> data_;
  QString volumeFolder_;                       // the shown folder when the job started
  QHash<QString, QString> seenNames_;          // case-folded path -> as spelled
  QHash<QString, QSet<QString>> folderNames_;  // case-folded names per folder
  QElapsedTimer sinceSync_;
  uint64_t freeSpace_ = 0;  // no more than the container has free
  bool freeSpaceKnown_ = false;
  platform::WipedChars buffer_;      // the copy's block, kept for the next file of the job
  std::set<QString> failedFolders_;  // case-folded, not made this job
  QSet<QString> scannedLocal_;       // files a folder scan found
  // Exported copies taken back: the folder the export wrote into, held since then.
  std::map<QString, std::shared_ptr<const TLocalTree>> copyRoots_;
  // The job's error lines: filled by the worker while it runs, shown when it ends and kept
  // until the next job starts.
  QStringList errors_;
  std::unique_ptr<TTransferJob> thrdImportMulti;
};

// The texts of the import.
QString TooLargeLine(const QString& path);      // a chosen file over 4 GB
QString ScanTooLargeLine(const QString& name);  // a scanned file of 4 GB or more
QString CannotCreateLine(const QString& volumePath, const QString& reason);
QString WriteFailedLine(const QString& volumePath, const QString& reason);
QString NoSpaceLine(const QString& localPath);
QString BackslashNameLine(const QString& localPath);
QString CaseDuplicateLine(const QString& localPath, const QString& volumePath);
QString KeptUnderTemporaryNameLine(const QString& volumePath, const QString& temporary);
QString OldKeptUnderTemporaryNameLine(const QString& volumePath, const QString& temporary);
QString SteppedAsideKeptLine(const QString& volumePath, const QString& temporary);
QString LinkedFolderLine(const QString& localPath);
QString LinkedFileLine(const QString& localPath);
QString FolderNotCreatedLine(const QString& volumePath, const QString& reason);
QString ParentNotCreatedLine(const QString& volumePath);  // a file or folder under such a folder
QString SourceChangedLine(const QString& localPath);

}  // namespace vesp::browser
