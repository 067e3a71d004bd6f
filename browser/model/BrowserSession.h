// The main window's state and the commands that open and close a container, without any
// widget: the window shows what this holds and forwards its commands here.
#pragma once

#include "browser/model/LogBook.h"
#include "browser/model/Prompter.h"
#include "browser/model/PasswordText.h"
#include "browser/model/Settings.h"
#include "browser/model/TWLFlatEngine.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <vector>

namespace vesp::browser {

// One line of the file list.
struct TFatItem {
  QString folder;      // volume path of the folder holding it
  QString name;        // long name
  QString extension;   // lower case, no dot
  QDateTime date;      // creation time
  bool isFolder = false;
  uint32_t size = 0;
  uint32_t attributes = 0;
  TWLDateTime lastWrite{};
  // Columns as shown.
  QString caption, sizeText, typeText, dateText;
};

constexpr uint64_t kMaxContainerBytes = uint64_t{4294967296};   // 4 GiB
constexpr int kMaxListedEntries = 1 << 20;                       // bound of one listing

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
  void acUnmountExecute();

  // Steps, public for the window and for tests.
  void OpenContainer(bool local, bool readOnly);
  bool ChooseContainerSource(bool local);
  bool CheckContainerSize() const;
  static int IsReadOnlyFile(const QString& path);
  bool AskContainerPassword(const QString& hintHtml);
  void ShowVolumeStatus(const QString& path);
  void ResetFolderTree(bool empty);
  void ClearVolumeLists();
  void FillFileList();
  void SetBrowseLocation(const QString& path, const QString& mask, bool search, bool recursive);
  QString GetVolumeLabelText() const;

  // Settings the commands read at the moment they need them.
  std::function<TriChoice()> wipeSetting = [] { return TriChoice::Ask; };
  std::function<QString()> keyFileFolder = [] { return QString(); };
  // Starts the wiping of exported copies; it sets FWipeDone when it ends. Without one
  // (nothing was exported) the wipe counts as done at once.
  std::function<bool()> startWipeJob;
  // Runs before a close touches the container (the watcher's last look).
  std::function<void()> beforeClose;
  // The per-container lists of the jobs (the exported copies) are emptied with the view's.
  std::function<void()> volumeListsCleared;
  // Called after every change of what the window shows.
  std::function<void()> viewChanged = [] {};

  // Main-window state.
  TWLVolumeHandle FVolume = TWL_INVALID_VOLUME;
  bool FVolumeOpen = false;
  bool FReadOnly = false;
  bool FBusy = false;
  bool FCancelJob = false;
  bool FCancelUpload = false;
  bool FUploading = false;
  bool FWipeDone = false;
  QString FContainerPath;
  SecretBytes FContainerPassword;
  bool FKeyFileUsed = false;
  bool LocalSource = true;
  // Counts the opens: what was offered from one container is never read from the next.
  uint64_t FOpenSerial = 0;

  // Browsing state.
  QString FCurrentPath;
  QString FMask = QStringLiteral("*");
  bool FRecursive = false;
  bool FSearchMode = false;

  // What the window shows.
  QString statusLabelHtml;
  std::array<QString, 5> statusPanels;   // panel 3 is the progress bar
  int progressPosition = 0;
  bool progressTextShown = false;
  bool treeHasRoots = false;
  QString rootNodeText;
  QStringList rootChildFolders;          // folders below the root node, sorted
  std::vector<TFatItem> listItems;

  // The tool drive's password and the file-sharing host are settings; kept for the web.
  QString shareHostFragment = QStringLiteral("dropbox.com");

 private:
  void AfterOpen(const QString& path, bool web);
  void OpenFailed();
  void Changed() { viewChanged(); }

  TTWLFlatEngine& engine_;
  IPrompter& prompter_;
  [[maybe_unused]] LogBook& log_;   // for the jobs' finishing steps
  int treeLock_ = 0;
};

// The status line after a successful open.
QString OpenedStatusHtml(bool web, bool readOnly);
// The status line without a container.
QString NoContainerStatusHtml();
// The messages of a failed open.
QString WrongPasswordText();
QString OpenFailedText();

}  // namespace vesp::browser
