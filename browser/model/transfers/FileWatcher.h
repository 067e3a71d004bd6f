// The file watcher: once a second it looks at the exported copies; one that was saved
// since it was last seen and that no program holds open is taken back into the container
// by the import job, without asking or after a question, per the Reimport setting.
#pragma once

#include "browser/model/desktop/Settings.h"
#include "browser/model/engines/TWLFlatEngine.h"
#include "browser/model/session/BrowserSession.h"
#include "browser/model/session/LogBook.h"
#include "browser/model/session/Prompter.h"
#include "browser/model/transfers/ExportRegistry.h"
#include "browser/model/transfers/FileHolders.h"
#include "browser/model/transfers/ImportJob.h"

#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace vesp::browser {

// True when the file opens and no other program holds it (HeldByOtherPrograms).
bool CanOpenExclusively(const QString& path);

// Whether another program holds the copy open, the copy reached through the folder the
// export kept open when there is one; false when it is gone or no regular file. The
// watcher and the close both ask this.
bool CopyHeldOpen(const TFileModifiedStructure& record);
// The same for many copies, with one walk over /proc for all that need it.
std::vector<bool> CopiesHeldOpen(std::span<const TFileModifiedStructure> records);

// The entry's size and last-write time; not present when it does not exist.
TEntryStamp ReadEntryStamp(TTWLFlatEngine& engine, TWLVolumeHandle volume,
                           const QString& volumePath);

class TFileWatcher {
 public:
  TFileWatcher(TBrowserSession& session, TTWLFlatEngine& engine, IPrompter& prompter, LogBook& log,
               TExportRegistry& registry, TImportJob& importJob);

  std::function<TriChoice()> reimportSetting = [] { return TriChoice::Ask; };
  std::function<void()> logChanged = [] {};

  // tmrFileWatcherTimer.
  void Tick();
  // Before a close: one last look, and the re-import it starts runs to its end, so a
  // change saved in the last second is taken back rather than wiped. A change that is not
  // taken back (answered No, or Reimport "nie") marks its copy as changed for the wiping,
  // as it does during the session. False when the user cancelled a question: the close
  // does not go on, and nothing this look noted stays noted.
  bool FinalPass();
  // A question of the watcher is open.
  bool Asking() const { return ticking_; }

 private:
  // One look at the copies; closing: the last one before the container closes. False when
  // a question was cancelled during that last look.
  bool Pass(bool closing);
  bool StillValid(uint64_t generation) const;
  MessageAnswer Ask(MessageKind kind, MessageButtons buttons, const QString& text);

  TBrowserSession& session_;
  TTWLFlatEngine& engine_;
  IPrompter& prompter_;
  LogBook& log_;
  TExportRegistry& registry_;
  TImportJob& importJob_;
  bool ticking_ = false;
};

QString ReimportQuestion(const QString& fileName);
// A changed copy the close cannot read: it is kept.
QString UnreadableCopyLine(const QString& path);
QString ChangedInContainerQuestion(const QString& volumePath, const QString& fileName);
QString GoneFromContainerQuestion(const QString& volumePath, const QString& fileName);

}  // namespace vesp::browser
