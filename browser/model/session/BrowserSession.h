// The main window's state and the commands that open and close a container, without any
// widget: the window shows what this holds and forwards its commands here.
#pragma once

#include "browser/model/base/PasswordText.h"
#include "browser/model/desktop/Settings.h"
#include "browser/model/engines/TWLFlatEngine.h"
#include "browser/model/session/LogBook.h"
#include "browser/model/session/Prompter.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace vesp::browser {

class TFolderView;

// One line of the file list.
struct TFatItem {
  QString folder;     // volume path of the folder holding it
  QString name;       // long name
  QString extension;  // lower case, no dot
  QDateTime date;     // creation time
  bool isFolder = false;
  uint32_t size = 0;
  uint32_t attributes = 0;
  TWLDateTime lastWrite{};
  // Columns as shown.
  QString caption, sizeText, typeText, dateText;
};

constexpr uint64_t kMaxContainerBytes = uint64_t{4294967296};  // 4 GiB
constexpr int kMaxListedEntries = 1 << 20;                     // bound of one listing

// What the status line shows: the caption beside the buttons and the panels below.
struct TStatusLine {
  QString labelHtml;      // local or web, read-only
  QString containerName;  // the open container's file name
  QString freeSpace;      // "Frei:" and the free bytes
  QString action;         // what the running job does
  QString detail;         // the file it works on, beside the progress bar
  int progressPosition = 0;
  bool progressTextShown = false;
};

// A container the engine has opened, as the session takes it over.
struct TOpenedVolume {
  TWLVolumeHandle handle = TWL_INVALID_VOLUME;
  QString path;  // file name or web address
  bool readOnly = false;
  bool web = false;
  bool keyFileUsed = false;
  bool localSource = true;
};

// What the session holds about the open container and the browsing. Only the session's
// functions change it; the windows and jobs read it through State().
struct TSessionState {
  // The open container.
  TWLVolumeHandle volume = TWL_INVALID_VOLUME;
  bool volumeOpen = false;
  bool readOnly = false;
  QString containerPath;  // file name or web address
  bool localSource = true;
  // Counts the opens: what was offered from one container is never read from the next.
  uint64_t openSerial = 0;
  // The running job and the upload.
  bool busy = false;          // a job holds the window
  bool cancelJob = false;     // "Abbruch" was asked of the running job
  bool cancelUpload = false;  // ... and of the running upload
  bool uploading = false;
  bool wipeDone = false;  // the wipe of the exported copies has ended
  // Browsing.
  QString currentPath;  // the shown folder, volume path
  QString mask = QStringLiteral("*");
  bool recursive = false;
  bool searchMode = false;
};

class TBrowserSession {
 public:
  TBrowserSession(TTWLFlatEngine& engine, IPrompter& prompter, LogBook& log);
  LogBook& Log() { return log_; }
  ~TBrowserSession();
  TBrowserSession(const TBrowserSession&) = delete;
  TBrowserSession& operator=(const TBrowserSession&) = delete;

  // Commands.
  void acOpenLocalExecute();
  void acOpenLocalReadOnlyExecute();
  void acOpenInternetExecute();
  // Closes the open container; it stays open when the last look before the close was
  // cancelled by the user.
  void acUnmountExecute();

  // Steps, public for the window and for tests.
  void OpenContainer(bool local, bool readOnly);
  bool ChooseContainerSource(bool local);
  bool CheckContainerSize() const;
  static int IsReadOnlyFile(const QString& path);
  bool AskContainerPassword(const QString& hintHtml);
  void ShowVolumeStatus(const QString& path);
  // Takes over a container another command opened, shows it and lists its root.
  void AttachVolume(const TOpenedVolume& opened);
  // An open that failed: nothing is shown as open.
  void OpenFailed();
  // The folder view of the open container: its tree and its list, filled from the engine.
  TFolderView& View() { return *view_; }
  const TFolderView& View() const { return *view_; }
  void ResetFolderTree(bool empty);
  void ClearVolumeLists();
  void FillFileList();
  void SetBrowseLocation(const QString& path, const QString& mask, bool search, bool recursive);
  QString GetVolumeLabelText() const;

  // Settings the commands read at the moment they need them.
  std::function<TriChoice()> wipeSetting = [] { return TriChoice::Ask; };
  std::function<QString()> keyFileFolder = [] { return QString(); };
  // Starts the wiping of exported copies; it calls MarkWipeDone when it ends. Without one
  // (nothing was exported) the wipe counts as done at once.
  std::function<bool()> startWipeJob;
  // Runs before a close touches the container (the watcher's last look); false stops the
  // close, and the container stays open.
  std::function<bool()> beforeClose;
  // The per-container lists of the jobs (the exported copies) are emptied with the view's.
  std::function<void()> volumeListsCleared;
  // Called after every change of what the window shows.
  std::function<void()> viewChanged = [] {};
  // Held while a close empties the view: the window's tree takes no selection meanwhile,
  // so the tree of a closed container is never listed.
  std::function<void()> lockTree = [] {};
  std::function<void()> unlockTree = [] {};

  // Main-window state.
  SecretBytes FContainerPassword;
  bool FKeyFileUsed = false;

  const TSessionState& State() const { return state_; }
  // An entry was renamed or moved: the shown folder follows it when it lay inside.
  void EntryMoved(const QString& oldPath, const QString& newPath);

  // What the window shows, and the jobs' changes of it.
  const TStatusLine& Status() const { return status_; }
  void SetAction(const QString& text) { status_.action = text; }
  void SetDetail(const QString& text) { status_.detail = text; }
  void SetProgress(int percent) { status_.progressPosition = percent; }
  void ShowProgressText(bool shown) { status_.progressTextShown = shown; }
  void RefreshFreeSpace();
  // A job takes the window: busy, not cancelled, the progress bar at zero with its text.
  void BeginJob();
  // The progress bar and the job's panels emptied.
  void ClearJobDisplay();
  // The job has ended: the display emptied, neither busy nor cancelled.
  void EndJob();
  // A command holds the window while it works, or lets it go.
  void SetBusy(bool busy) { state_.busy = busy; }
  // "Abbruch": the running job and the running upload stop at their next step.
  void RequestCancel() {
    state_.cancelJob = true;
    state_.cancelUpload = true;
  }
  // Only the running upload stops.
  void CancelUpload() { state_.cancelUpload = true; }
  // Only the running job stops (its own start was refused).
  void CancelJob() { state_.cancelJob = true; }
  // A new step starts without the old cancel.
  void ClearCancel() { state_.cancelJob = false; }
  // An upload starts, or has ended (also when cancelled).
  void BeginUpload() {
    state_.cancelUpload = false;
    state_.uploading = true;
  }
  void EndUpload() {
    state_.cancelUpload = false;
    state_.uploading = false;
  }
  // The wipe of the exported copies is awaited, or has ended.
  void ExpectWipe() { state_.wipeDone = false; }
  void MarkWipeDone() { state_.wipeDone = true; }

  // The tool drive's password and the file-sharing host are settings; kept for the web.
  QString shareHostFragment = QStringLiteral("dropbox.com");

 private:
  // damaged: the container is shorter than its file system (it was opened read-only).
  void AfterOpen(const QString& path, bool web, bool damaged = false);
  void Changed() { viewChanged(); }

  TTWLFlatEngine& engine_;
  IPrompter& prompter_;
  LogBook& log_;  // for the jobs' finishing steps and what an open finds
  TStatusLine status_;
  TSessionState state_;
  std::unique_ptr<TFolderView> view_;
};

// The status line after a successful open.
QString OpenedStatusHtml(bool web, bool readOnly);
// The status line without a container.
QString NoContainerStatusHtml();
// The warning for a container shorter than the file system it holds, by its file name.
QString DamagedContainerText(const QString& name);
// Tells the user why an open failed: the wrong password, or the general text.
void ShowOpenFailure(IPrompter& prompter, int32_t error);

}  // namespace vesp::browser
