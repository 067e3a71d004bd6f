// The two jobs that copy out of the open container: the multi export of the selected
// entries into a folder the user picks, and the single export into a private temporary
// folder that opens the copy with its application.
#pragma once

#include "browser/model/engines/TWLFlatEngine.h"
#include "browser/model/session/BrowserSession.h"
#include "browser/model/session/LogBook.h"
#include "browser/model/session/Prompter.h"
#include "browser/model/transfers/ExportRegistry.h"
#include "browser/model/transfers/FatAction.h"
#include "browser/model/transfers/TransferJob.h"

#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vesp::browser {

class TLocalTree;
class TFolderCursor;

struct TExportMultiFileThreadData {
  QString TargetFolder;
  QString Unused;
  QString CurrentFile;
  std::vector<TFatItem> Items;
  bool Cancel = false;
  int Percent = 0;
  QStringList* Errors = nullptr;
  // Copies complete on disk, handed to the window at most every 50 ms (and at the end):
  // local path and entry path.
  std::vector<std::pair<QString, QString>> Exported;
  QElapsedTimer SinceHandOver;
  QElapsedTimer SinceSync;  // since the window last showed the progress
  // The chosen folder, held from the first step: the copies' records keep it.
  std::shared_ptr<const TLocalTree> ExportRoot;
};

struct TExportSingleFileThreadData {
  QString VolumePath;
  QString LocalPath;
  bool Cancel = false;
  int Percent = 0;
  QStringList* Errors = nullptr;
  bool Complete = false;  // every byte of the entry arrived
  bool SkipWork = false;  // the start found a problem it already reported
  bool Reopen = false;    // our copy holds the user's newest version: opened, not copied
};

class TExportJobs {
 public:
  TExportJobs(TBrowserSession& session, TTWLFlatEngine& engine, IPrompter& prompter, LogBook& log,
              TExportRegistry& registry);
  ~TExportJobs();
  TExportJobs(const TExportJobs&) = delete;
  TExportJobs& operator=(const TExportJobs&) = delete;

  // What the window supplies.
  std::function<std::vector<TFatItem>()> selectedItems = [] { return std::vector<TFatItem>(); };
  std::function<QString()> tempFilePathSetting = [] { return QString(); };
  QString programDir;  // with a trailing "/"
  std::function<void()> logChanged = [] {};

  void acExportMultiExecute() { thrdExportMulti->Start(); }
  // A double-click on a file in the list.
  void StartSingleExport() { thrdExportSingle->Start(); }
  void StartSingleExport(const TFatItem& item) {
    if (Running()) return;
    clickedItem_ = item;
    thrdExportSingle->Start();
    clickedItem_.reset();
  }
  bool Running() const { return thrdExportMulti->Running() || thrdExportSingle->Running(); }

  // The private folder single exports write into (created on first use).
  const QString& PrivateTempFolder() const { return privateFolder_; }

  QStringList FJobErrors;

 private:
  bool thrdExportMultiStart();
  void thrdExportMultiExecute();
  // The multi export's steps: the chosen items planned (folders walked) with their total
  // size, and one file copied out into the target; false when the job ends there.
  std::vector<TFatAction> PlanMultiExport(uint64_t& total);
  bool ExportFileStep(const TFatAction& step, const TLocalTree& tree, TFolderCursor& cursor,
                      const QString& relative, uint64_t& done, uint64_t total, int& last);
  void thrdExportMultiTerminate();
  bool thrdExportSingleStart();
  void thrdExportSingleExecute();
  void thrdExportSingleTerminate();

  bool SyncMultiCopy();
  bool SyncSingleCopy();
  void LogSuccess(const QString& localPath);
  // On the window thread: the copies the worker finished are registered for the wiping
  // and logged.
  void HandOverExported(TExportMultiFileThreadData& d);
  void HandOver(const std::vector<std::pair<QString, QString>>& copies,
                const std::shared_ptr<const TLocalTree>& root);
  void JobStarted();
  void FinishCommon(QStringList* errors);
  QString SingleExportFolder();
  // The open container's own folder inside it; empty when it cannot be made.
  QString ContainerFolder(const QString& privateFolder);
  enum class Overwrite { Yes, No, Cancel };
  Overwrite AskOverwrite(const QString& localPath);

  TBrowserSession& session_;
  TTWLFlatEngine& engine_;
  IPrompter& prompter_;
  LogBook& log_;
  TExportRegistry& registry_;
  std::unique_ptr<TExportMultiFileThreadData> multi_;
  std::unique_ptr<TExportSingleFileThreadData> single_;
  QString privateFolder_;
  QHash<QString, QString> containerFolders_;  // container -> its folder's name
  std::optional<TFatItem> clickedItem_;
  std::unique_ptr<TTransferJob> thrdExportMulti;
  std::unique_ptr<TTransferJob> thrdExportSingle;
};

// The texts of the export jobs.
QString ExportedLine(const QString& localPath);
QString CannotOpenLine(const QString& volumePath, const QString& reason);
QString CannotReadLine(const QString& path, const QString& reason);
// The files of a selection a multi export did not reach because an error ended it.
QString NotExportedLine(qsizetype files);

}  // namespace vesp::browser
