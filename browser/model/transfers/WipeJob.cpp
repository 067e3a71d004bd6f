#include "browser/model/transfers/WipeJob.h"

#include "browser/model/base/Texts.h"
#include "browser/model/transfers/FileWatcher.h"
#include "browser/model/transfers/LocalExport.h"
#include "browser/model/transfers/SecureWipe.h"

#include <QFile>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>

namespace vesp::browser {

namespace {

const QString kCancelled = QStringLiteral("Abbruch durch Nutzer");

int PercentOf(uint64_t done, uint64_t total) {
  if (total == 0) return 0;
  return static_cast<int>(
      std::ceil(static_cast<double>(done) * 100.0 / static_cast<double>(total)));
}

// Size of a regular file (never through a link); -1 when there is none.
int64_t RegularFileSize(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool Exists(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

}  // namespace

QString FolderMovedLine(const QString& folder) {
  return QStringLiteral(
             "Der Pfad %1 führt nicht mehr zum Verzeichnis des Exports; die Kopien darin "
             "werden über das beim Export geöffnete Verzeichnis gelöscht!")
      .arg(HtmlEscape(folder));
}

QString WipedLine(const QString& path) {
  return QStringLiteral("Datei %1 erfolgreich gelöscht").arg(HtmlEscape(path));
}
QString CannotWipeLine(const QString& path, const QString& reason) {
  return QStringLiteral("Datei %1 kann nicht gelöscht werden. %2!").arg(HtmlEscape(path), reason);
}
QString HardLinkedLine(const QString& path) {
  return QStringLiteral(
             "Datei %1 hat weitere Verknüpfungen und wurde nur entfernt, nicht "
             "überschrieben!")
      .arg(HtmlEscape(path));
}
QString NotRegularLine(const QString& path) {
  return QStringLiteral("%1 ist keine gewöhnliche Datei und wird nicht überschrieben!")
      .arg(HtmlEscape(path));
}
QString HeldOpenCopyLine(const QString& path) {
  return QStringLiteral(
             "Die Datei %1 ist noch in einem anderen Programm geöffnet und wird nicht "
             "gelöscht!")
      .arg(HtmlEscape(path));
}
QString KeptCopyLine(const QString& path) {
  return QStringLiteral(
             "Die Änderungen in %1 konnten nicht in das Vesp Laufwerk übernommen werden; "
             "die Datei wird nicht gelöscht!")
      .arg(HtmlEscape(path));
}

TWipeJob::TWipeJob(TBrowserSession& session, IPrompter& prompter, LogBook& log,
                   TExportRegistry& registry)
    : session_(session), prompter_(prompter), log_(log), registry_(registry) {
  thrdShredder = std::make_unique<TTransferJob>(
      TTransferJob::Steps{[this] { return thrdShredderStart(); }, [this] { thrdShredderExecute(); },
                          [this] { thrdShredderTerminate(); },
                          [this](const QString& line) { FJobErrors << HtmlEscape(line); }});
}

TWipeJob::~TWipeJob() { thrdShredder.reset(); }

bool TWipeJob::thrdShredderStart() {
  session_.BeginJob();
  FJobErrors.clear();
  session_.viewChanged();
  auto data = std::make_unique<TShredderThreadData>();
  data->Errors = &FJobErrors;
  data->PrivateFolder = privateFolder();
  // The copies of this container join those earlier closes kept; each stays recorded
  // until it is wiped.
  registry_.KeepAll();
  QStringList existing;
  QStringList changed;  // the user's changes are in these copies alone
  QStringList inUse;    // another program still holds these open: its next save goes there
  std::vector<TFileModifiedStructure> present;
  auto consider = [&](const TFileModifiedStructure& f) {
    if (!Exists(f.LocalPath) || existing.contains(f.LocalPath)) return;
    // Also a copy an earlier close kept: a save made to it since then is in it alone.
    if (HoldsUnsavedChange(f)) changed << f.LocalPath;
    present.push_back(f);
    existing << f.LocalPath;
  };
  for (const TFileModifiedStructure& f : registry_.Kept()) consider(f);
  // A file in the private folder that no export wrote (an editor's backup, a copy saved
  // there under another name) may hold the user's only version: it counts as changed.
  QStringList unknown;
  if (!data->PrivateFolder.isEmpty()) {
    for (const QString& f : ListPrivateFolder(data->PrivateFolder).files) {
      if (existing.contains(f)) continue;
      TFileModifiedStructure record;
      record.LocalPath = f;
      record.KeepOnWipe = true;
      record.LastWrite = GetLocalFileTime(f, 1);
      consider(record);
      unknown << f;
    }
  }
  const std::vector<bool> held = CopiesHeldOpen(present);
  for (size_t i = 0; i < present.size(); ++i) {
    if (held[i]) inUse << present[i].LocalPath;
  }
  // The dialog's list of exported copies is sorted; "automatisch" takes it as it stands.
  existing.sort();
  changed.sort();
  inUse.sort();
  auto keptLine = [&](const QString& f) {
    if (changed.contains(f)) {
      FJobErrors << KeptCopyLine(f);
    } else if (inUse.contains(f)) {
      FJobErrors << HeldOpenCopyLine(f);
    }
  };
  // What is not wiped stays recorded for the later closes of this run.
  auto keepUnknown = [&](const QStringList& wiped) {
    for (const QString& f : unknown) {
      if (wiped.contains(f)) continue;
      TFileModifiedStructure record;
      record.LocalPath = f;
      record.KeepOnWipe = true;
      record.LastWrite = GetLocalFileTime(f, 1);
      registry_.AddKept(std::move(record));
    }
  };
  if (wipeSetting() == TriChoice::Ask) {
    if (existing.isEmpty()) {
      // Nothing to ask about: an empty private folder goes.
      if (!data->PrivateFolder.isEmpty()) {
        const FolderSweep rest = ListPrivateFolder(data->PrivateFolder);
        if (rest.files.isEmpty() && rest.complete) RemoveSweptFolders(rest);
      }
      data_ = std::move(data);
      return false;
    }
    // The user may wipe a changed or held copy too, knowing it is.
    const std::optional<QStringList> chosen = prompter_.ChooseFilesToWipe(existing, changed, inUse);
    if (!chosen) {
      // Declined: nothing is touched, and the lines about kept copies still show.
      for (const QString& f : changed) FJobErrors << KeptCopyLine(f);
      keepUnknown({});
      data_ = std::move(data);
      return false;
    }
    for (const QString& f : existing) {
      if (!chosen->contains(f)) keptLine(f);
    }
    // In the order the user put them.
    for (const QString& f : *chosen) {
      if (existing.contains(f) && !data->Files.contains(f)) data->Files << f;
    }
  } else {
    // Without a question a changed copy, or one another program holds, is never wiped.
    for (const QString& f : existing) {
      if (changed.contains(f) || inUse.contains(f)) {
        keptLine(f);
      } else {
        data->Files << f;
      }
    }
  }
  keepUnknown(data->Files);
  for (const TFileModifiedStructure& f : registry_.Kept()) {
    if (data->Files.contains(f.LocalPath) && f.Root && !f.Relative().isEmpty())
      data->Roots[f.LocalPath] = f.Root;
  }
  for (const QString& f : data->Files) {
    const int64_t size = RegularFileSize(f);
    if (size > 0) data->TotalBytes += static_cast<uint64_t>(size);
  }
  data_ = std::move(data);
  return true;
}

bool TWipeJob::SyncShredStatus() {
  TShredderThreadData& d = *data_;
  return thrdShredder->Synchronize([this, &d] {
    d.Cancel = session_.State().cancelJob;
    if (!d.Wiped.isEmpty()) {
      HandOverWiped(d);
      logChanged();
    }
    session_.SetAction(QStringLiteral("<b>Aktion: %1</b>").arg(HtmlEscape(d.Status)));
    session_.SetDetail(d.CurrentFile);
    session_.SetProgress(d.Percent);
    session_.viewChanged();
  });
}

void TWipeJob::thrdShredderExecute() {
  TShredderThreadData& d = *data_;
  QStringList& errors = *d.Errors;
  d.Status = QStringLiteral("Initialisiere");
  d.Percent = 0;
  if (!SyncShredStatus()) return;
  const QStringList& files = d.Files;
  const uint64_t overall = 2 * d.TotalBytes;
  uint64_t done = 0;
  int last = 0;
  bool cancelled = false;
  // A path that now leads elsewhere is not followed: the copies are reached through the
  // folder the export opened, and the user is told once per folder.
  QStringList movedRoots;
  for (const auto& [path, root] : d.Roots) {
    if (!root->PathLeadsHere() && !movedRoots.contains(root->Root())) {
      movedRoots << root->Root();
      errors << FolderMovedLine(root->Root());
    }
  }
  for (const QString& f : files) {
    if (cancelled) {
      errors << CannotWipeLine(f, kCancelled);
      continue;
    }
    const int64_t size = RegularFileSize(f);
    const uint64_t before = done;
    const auto root = d.Roots.find(f);
    const WipeBlockDone afterBlock = [&](uint64_t written) {
      done = before + written;
      const int percent = PercentOf(done, overall);
      if (percent == last) return false;
      last = percent;
      d.Status = QStringLiteral("Lösche");
      d.CurrentFile = f;
      d.Percent = percent;
      if (!SyncShredStatus()) d.Cancel = true;
      return d.Cancel;
    };
    const uint32_t block = WipeJobBlockSize(size > 0 ? static_cast<uint64_t>(size) : 0);
    const WipeOutcome out =
        root != d.Roots.end()
            ? WipeOneFileIn(*root->second, root->second->Relative(f), 2, block, afterBlock)
            : WipeOneFile(f, 2, block, afterBlock);
    switch (out.result) {
      case WipeResult::Wiped:
        d.Wiped << f;
        break;
      case WipeResult::Cancelled:
        cancelled = true;
        errors << kCancelled;
        errors << CannotWipeLine(f, kCancelled);
        break;
      case WipeResult::Missing:
        break;
      case WipeResult::NotRegular:
        errors << NotRegularLine(f);
        break;
      case WipeResult::HardLinked:
        errors << HardLinkedLine(f);
        break;
      case WipeResult::Failed:
        errors << CannotWipeLine(f, SystemErrorText(out.error));
        break;
    }
    if (!cancelled && !d.Wiped.isEmpty() && !SyncShredStatus()) cancelled = true;
    if (d.Cancel && !cancelled) {
      cancelled = true;
      errors << kCancelled;
    }
  }
  if (cancelled || d.PrivateFolder.isEmpty()) return;
  // The private folder goes only once no file is left in it: the files still there are
  // kept copies, or were saved there while the job ran.
  const FolderSweep rest = ListPrivateFolder(d.PrivateFolder);
  if (!rest.files.isEmpty() || !rest.complete) return;
  if (!RemoveSweptFolders(rest))
    errors << CannotWipeLine(d.PrivateFolder, SystemErrorText(ENOTEMPTY));
}

void TWipeJob::HandOverWiped(TShredderThreadData& d) {
  for (const QString& f : d.Wiped) {
    registry_.ForgetKept(f);
    log_.LogEntry(QStringLiteral("Sicheres Löschen"), WipedLine(f), kLogGreen);
  }
  d.Wiped.clear();
}

void TWipeJob::thrdShredderTerminate() {
  lastErrors_.clear();
  if (data_) {
    HandOverWiped(*data_);
    if (!data_->Errors->isEmpty()) {
      lastErrors_ = *data_->Errors;
      log_.LogLines(QStringLiteral("Fehler"), *data_->Errors, kLogRed);
      data_->Errors->clear();
    }
    logChanged();
  }
  data_.reset();
  session_.ClearJobDisplay();
  session_.MarkWipeDone();
  session_.SetBusy(false);
  session_.viewChanged();
  finished();
}

}  // namespace vesp::browser
