// TfmVBMain: the browser's main window. It holds the widgets, applies the settings, binds
// the engines at start and forwards every command to the session model.
#pragma once

#include "browser/model/desktop/Settings.h"
#include "browser/model/desktop/StartupEnvironment.h"
#include "browser/model/engines/TWLFlatEngine.h"
#include "browser/model/engines/TWLInterfaceDyn.h"
#include "browser/model/session/ActionRules.h"
#include "browser/model/session/BrowserSession.h"
#include "browser/model/session/LogBook.h"
#include "browser/model/session/Prompter.h"
#include "browser/model/transfers/DragStaging.h"
#include "browser/model/transfers/ExportJobs.h"
#include "browser/model/transfers/ExportRegistry.h"
#include "browser/model/transfers/FileOperations.h"
#include "browser/model/transfers/FileWatcher.h"
#include "browser/model/transfers/ImportJob.h"
#include "browser/model/transfers/WipeJob.h"
#include "browser/model/volume/VolumeCreation.h"

#include <QMainWindow>
#include <QPointer>
#include <QStyle>

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <utility>

class QAction;
class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSplitter;
class QStackedWidget;
class QSystemTrayIcon;
class QTabWidget;
class QTextBrowser;
class QTimer;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class QUrl;

namespace vesp::browser {

struct StartupOptions {
  QString programFile;  // empty: the running program (/proc/self/exe)
  QString appDataDir;   // empty: $XDG_CONFIG_HOME or ~/.config
};

class TFolderPane;
class TfmProperties;
class TTWMailSlot;
class TFtpCommands;
class TPortableCommands;
class TUpdateCommands;

class TfmVBMain;

// The main window's commands, in the order of their records in the action table. Code
// reaches an action through its id, so a mistyped name does not build.
enum class ActionId {
  acFTPCheck,
  acFTPUpload,
  acOpenLocal,
  acOpenInternet,
  acOpenLocalReadOnly,
  acLoadTools,
  acSearch,
  acUnmount,
  acCreateDirectory,
  acDeleteSelectedListItems,
  acDeleteSelectedTreeItem,
  acShowAttributes,
  acCopyToClipBoard,
  acPaste,
  acImportMulti,
  acImportDirectory,
  acExportMulti,
  acCancelAction,
  acCreateVespDrive,
  acHilfe,
  acSendFeedback,
  acCreateUSB,
  acCreateU3,
  acCheckForUpdate,
  acCancelFTP,
  Count
};

// Everything about one command: its name (the action's object name), caption, hint,
// shortcut, picture, the rule that enables it and what it does.
struct TActionRecord {
  ActionId id;
  const char* name;
  const char* caption;              // UTF-8
  const char* hint;                 // UTF-8 tool tip; nullptr: the caption
  const char* shortcut;             // nullptr: none
  QStyle::StandardPixmap icon;      // SP_CustomBase: none
  bool ActionStates::*enabledWhen;  // nullptr: enabled by a rule of its own, or always
  void (*handler)(TfmVBMain&);
};

class TfmVBMain : public QMainWindow {
  Q_OBJECT
 public:
  TfmVBMain(IPrompter& prompter, const StartupOptions& options = {});
  ~TfmVBMain() override;

  // The start-up failed (an engine did not load or lacked an export): the window must
  // not be shown and the program ends with status 1.
  bool StartupFailed() const { return startupFailed_; }
  const StartupPaths& Paths() const { return paths_; }
  TBrowserSession* Session() { return session_.get(); }
  TExportJobs* ExportJobs() { return exportJobs_.get(); }
  TImportJob* ImportJob() { return importJob_.get(); }
  TWipeJob* WipeJob() { return wipeJob_.get(); }
  TFileWatcher* FileWatcher() { return watcher_.get(); }
  QTimer* FileWatcherTimer() const { return tmrFileWatcher; }
  TExportRegistry& ExportedFiles() { return FExportedFiles; }
  TFolderPane* FolderPane() { return folderPane_.get(); }
  TVolumeCreation* VolumeCreation() { return volumeCreation_.get(); }
  TFileOperations* FileOperations() { return fileOps_.get(); }
  TDragStaging* DragStaging() { return dragStaging_.get(); }
  // Drag and drop of the list and the tree (MainWindowDragDrop.cpp), public for tests:
  // a real drag loop cannot run without a display.
  std::unique_ptr<QMimeData> StartDragOffer();  // the drag's data; none for no entries
  void acCopyToClipBoardExecute();
  void acPasteExecute();
  bool DropFileRightListAccepts(const QMimeData* data) const;
  void DropFileRightListDrop(const QMimeData* data);
  bool droDragOver(const QMimeData* data, QTreeWidgetItem* row);
  void droLeave() { ShowDropTarget(nullptr); }
  void droDrop(const QMimeData* data, QTreeWidgetItem* row);
  // The tree row shown as the drop target; none outside a drag over the tree.
  QTreeWidgetItem* DropTargetShown() const;
  TfmProperties* fmProperties() const { return fmProperties_; }
  // Runs the properties dialog; tests answer it in place of the user.
  std::function<int(TfmProperties&)> runPropertiesDialog;
  LogBook& Log() { return log_; }
  QWidget* HelpWindow() const;
  QAction* Action(const QString& name) const;  // nullptr for a name without a record
  QAction* Action(ActionId id) const;
  // One record per command, at the index of its id.
  static std::span<const TActionRecord> ActionTable();
  void alMainUpdate();

  // The wiping job's end.
  void WipeFinished();

  // Commands that are not part of the session.
  void AdvShapeButton1Click();  // to the tray (or minimised where there is none)
  void TrayIcon1DblClick();
  void itVordergrundClick(bool pressed);
  void tbPagerChange(int index);
  void Loeschen1Click();
  void LogEntry(const QString& title, const QString& text, uint32_t colour);
  void ReceiverNewMessage(const QString& computer, const QString& userName, const QString& text);
  TTWMailSlot* Receiver = nullptr;  // outside the portable modes, once shown

  // Widgets, named as the form names them, for tests.
  QTreeWidget* tvDirectory = nullptr;
  QTreeWidget* rightList = nullptr;
  QTextBrowser* Logbuch = nullptr;
  QLabel* lblStatus = nullptr;
  std::array<QLabel*, 5> statusPanels{};
  QProgressBar* statusProgress = nullptr;
  QTabWidget* tbPager = nullptr;
  QStackedWidget* pcMain = nullptr;
  QPushButton* btnAbbruchLocal = nullptr;
  QToolButton* itVordergrund = nullptr;
  QToolButton* AdvGlowButton21 = nullptr;  // to the tray
  QProgressBar* circi = nullptr;
  QProgressBar* prgBarFTP = nullptr;
  QSystemTrayIcon* TrayIcon1 = nullptr;
  QLabel* lblHomepage = nullptr;
  QLabel* lblSupport = nullptr;
  // Opens a web or "mailto:" address with the desktop's program for it; tests record the
  // addresses instead.
  std::function<bool(const QUrl&)> openAddress;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void FormCreate(const StartupOptions& options);
  void BuildActions();
  void BindActionHandlers();
  // The title area: the ribbon, one page per tab, and the status corner beside it.
  void BuildTitleArea(QWidget* parent);
  std::pair<QWidget*, QHBoxLayout*> AddRibbonPage(const QString& name);
  QGroupBox* RibbonToolbar(const QString& title, QWidget* owner,
                           std::initializer_list<QWidget*> items, int helpContext);
  QPushButton* ActionButton(ActionId id, QWidget* owner, const QString& caption = QString());
  void BuildMainRibbonPage();
  void BuildToolsRibbonPage();
  void BuildHelpRibbonPage();
  void BuildSettingsRibbonPage();
  void BuildPagerCorner();
  // The upload's progress, its circle and the cancel button, right to left from the tray
  // button, where the upload shows them.
  void PlaceTitleControls();
  // Held while the tree is emptied or redrawn: the tree takes no selection meanwhile.
  void LockTree();
  void UnlockTree();
  bool IsTreeLocked() const { return treeLocked_; }
  int FTreeLock = 0;
  bool treeLocked_ = false;
  void BuildTrayIcon();
  QWidget* BuildBrowserPage();
  QWidget* BuildSettingsPage();
  void BuildStatusBar();
  void BindEngines();
  void LoadSettingsIntoControls(const ZuvoSettings& s);
  ZuvoSettings SettingsFromControls() const;
  // The settings document as the close would write it now.
  SettingsDocument SettingsToSave() const;
  void FormClose();
  void StartMailslotAndRegister();
  void BindFtpCommands();
  void BindPortableCommands();
  void BindUpdateCommands();
  std::unique_ptr<TUpdateCommands> update_;
  std::unique_ptr<TPortableCommands> portable_;
  std::unique_ptr<TFtpCommands> ftp_;
  QLineEdit* edtRemoteDir = nullptr;
  void FinishClose();
  void ShowHelp(int context);
  void RefreshView();
  void SetUpFolderPane();
  void OnTreeSelection();
  void OnListDoubleClick(QTreeWidgetItem* item);
  TriChoice WipeChoice() const;
  int SelectedListLines(bool* parentOnly) const;

  IPrompter& prompter_;
  StartupPaths paths_;
  InstanceMarker instanceMarker_;
  SettingsDocument settingsDoc_;
  ZuvoSettings loadedSettings_;
  LogBook log_;
  std::unique_ptr<TTWLFlatEngine> FRawEngine;
  std::unique_ptr<TTWLEngine> FEngine;
  std::unique_ptr<TBrowserSession> session_;
  TExportRegistry FExportedFiles;
  std::unique_ptr<TExportJobs> exportJobs_;  // after the session: its workers stop first
  void BindExportJobs();
  void BindVolumeCreation();
  void BindKeyFileReader();
  SecretBytes ReadKeyFile(QWidget* parent);
  // The import, the wiping at close and the file watcher (their own file).
  void BindImportWipeWatch();
  void acImportMultiExecute();
  void acImportDirectoryExecute();
  std::unique_ptr<TImportJob> importJob_;
  std::unique_ptr<TWipeJob> wipeJob_;
  std::unique_ptr<TFileWatcher> watcher_;
  QTimer* tmrFileWatcher = nullptr;
  bool logRefreshPending_ = false;
  QString shownLogHtml_;
  bool columnWidthsStored_ = false;  // the settings file holds the list's widths
  // The stored splitter positions, applied when the window is first laid out.
  std::optional<int> storedTreeWidth_;
  std::optional<int> storedLogHeight_;
  bool splitsApplied_ = false;
  void ApplyStoredSplits();
  QPointer<QTextBrowser> helpWindow_;
  std::vector<TFatItem> SelectedListItems() const;
  std::unique_ptr<TFolderPane> folderPane_;  // draws the session's tree and list
  // File operations inside the container (MainWindowFileOps.cpp); after the pane it uses.
  void BindFileOperations();
  void acShowAttributesExecute();
  void rightListKeyDown();
  void tvDirectoryKeyDown();
  void rightListEdited(QTreeWidgetItem* row);
  void tvDirectoryEdited(QTreeWidgetItem* row);
  void RedrawAfterEdit();
  std::unique_ptr<TFileOperations> fileOps_;
  void BindDragDrop();
  void ShowDropTarget(QTreeWidgetItem* row);
  bool TransferJobRunning() const;
  std::unique_ptr<TDragStaging> dragStaging_;
  QObject* dragFilter_ = nullptr;
  TfmProperties* fmProperties_ = nullptr;
  QTreeWidgetItem* editedListRow_ = nullptr;
  QTreeWidgetItem* editedTreeRow_ = nullptr;
  std::array<QAction*, static_cast<size_t>(ActionId::Count)> actions_{};
  bool startupFailed_ = false;
  bool FShown = false;
  bool closeApproved_ = false;
  bool closeCheckPending_ = false;
  bool waitingForWipe_ = false;
  // What waits for the wipe after a close (the tool drive's open), and its time limit.
  std::function<void(bool)> afterWipe_;
  QTimer* wipeWaitTimer_ = nullptr;
  void RunAfterWipe(bool finished);

  QString FHomepageUrl = QStringLiteral("https://www.tarnwillow.de/");
  QString FLinkUrl = FHomepageUrl;
  QString FFeedbackUrl = QStringLiteral("mailto:support@tarnwillow.de");
  QString FTutorialUrl = QStringLiteral("https://www.tarnwillow.de/zuvo/tutorial");

  // Settings page.
  QLineEdit* edtKeyDiskPath = nullptr;
  QLineEdit* edtTempFilePath = nullptr;
  QCheckBox* cbCheckForUpdates = nullptr;
  QGroupBox* gbStart = nullptr;
  QButtonGroup* rgReimport = nullptr;
  QButtonGroup* rgDelete = nullptr;
  QLineEdit* edtFTPAdress = nullptr;
  QLineEdit* edtFTPUser = nullptr;
  QCheckBox* cbFTPPassiv = nullptr;
  QLineEdit* edtFTPLocalFile = nullptr;
  QLabel* lblVersion = nullptr;
  QLabel* lblProduct = nullptr;
  QWidget* pcBrowser = nullptr;
  QWidget* pcSettings = nullptr;
  QSplitter* splitTree = nullptr;
  QSplitter* splitLog = nullptr;
  QTimer* updateTimer = nullptr;
  int settingsTabIndex = -1;
  // Last: its worker is stopped before anything it uses goes away.
  std::unique_ptr<TVolumeCreation> volumeCreation_;
};

}  // namespace vesp::browser
