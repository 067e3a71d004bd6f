// The wiping of exported copies when a container closes: automatically or after the user
// picked the files, every copy is overwritten twice, renamed and deleted. Only copies this
// run exported are ever wiped, a copy not wiped stays recorded for the later closes, and
// the private folder of the single exports is removed once it is empty.
#pragma once

#include "browser/model/desktop/Settings.h"
#include "browser/model/session/BrowserSession.h"
#include "browser/model/session/LogBook.h"
#include "browser/model/session/Prompter.h"
#include "browser/model/transfers/ExportRegistry.h"
#include "browser/model/transfers/TransferJob.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>

namespace vesp::browser {

struct TShredderThreadData {
  QString Status;
  QString CurrentFile;
  uint64_t TotalBytes = 0;
  QStringList Files;
  QStringList* Errors = nullptr;
  bool Cancel = false;
  int Percent = 0;
  QString PrivateFolder;  // removed after the files when nothing is left in it
  QStringList Wiped;      // handed to the window with the next synchronised call
  // The folders copies were written into, held since the export, by local path.
  std::map<QString, std::shared_ptr<const TLocalTree>> Roots;
};

class TWipeJob {
 public:
  TWipeJob(TBrowserSession& session, IPrompter& prompter, LogBook& log, TExportRegistry& registry);
  ~TWipeJob();
  TWipeJob(const TWipeJob&) = delete;
  TWipeJob& operator=(const TWipeJob&) = delete;

  std::function<TriChoice()> wipeSetting = [] { return TriChoice::Ask; };
  // The single exports' private folder (empty when none was made).
  std::function<QString()> privateFolder = [] { return QString(); };
  std::function<void()> logChanged = [] {};
  // Runs when the job has ended (the session marks the wipe done).
  std::function<void()> finished = [] {};

  // Started by the close command; it marks the wipe done when it ends, also when it declines.
  bool Start() {
    thrdShredder->Start();
    return true;
  }
  bool Running() const { return thrdShredder->Running(); }

  QStringList FJobErrors;
  // The lines of the last close's wiping, until forgotten.
  const QStringList& LastErrors() const { return lastErrors_; }
  void ForgetLastErrors() { lastErrors_.clear(); }

 private:
  bool thrdShredderStart();
  void thrdShredderExecute();
  void thrdShredderTerminate();
  bool SyncShredStatus();
  // On the window thread: the wiped copies are logged and no longer recorded.
  void HandOverWiped(TShredderThreadData& d);

  TBrowserSession& session_;
  IPrompter& prompter_;
  LogBook& log_;
  TExportRegistry& registry_;
  std::unique_ptr<TShredderThreadData> data_;
  QStringList lastErrors_;
  std::unique_ptr<TTransferJob> thrdShredder;
};

QString WipedLine(const QString& path);
QString CannotWipeLine(const QString& path, const QString& reason);
QString HardLinkedLine(const QString& path);
QString NotRegularLine(const QString& path);
QString KeptCopyLine(const QString& path);
QString HeldOpenCopyLine(const QString& path);
QString FolderMovedLine(const QString& folder);

}  // namespace vesp::browser
