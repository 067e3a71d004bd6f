/*
 * Builds and runs the main window: a browser page with folder tree, file list and log, a tabbed
 * settings page, a status bar and a tray icon. FormCreate resolves the paths, loads the settings
 * into the controls and loads the two engine libraries. Only when both load does it create the
 * session and hand the helper objects their callbacks into the window; a 250 ms timer then keeps
 * the action states in step with the session. Closing is a handshake: the first close request is
 * refused, the session is cancelled and checked from the event loop, and a running wipe is waited
 * for. FinishClose then closes again with approval, and FormClose saves the settings.
 */
#include "browser/ui/mainwindow/MainWindow.h"

#include "browser/model/desktop/AppRegistry.h"
#include "browser/model/desktop/Mailslot.h"
#include "browser/ui/commands/DesktopOpener.h"
#include "browser/ui/commands/FtpCommands.h"
#include "browser/ui/commands/PortableCommands.h"
#include "browser/ui/commands/UpdateCommands.h"

#include "browser/ui/mainwindow/OutsideText.h"
#include "browser/ui/panes/FolderPane.h"

#include "browser/binders/DynamicLibrary.h"
#include "browser/model/base/LocalFiles.h"
#include "browser/model/desktop/WindowPlacement.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTextDocumentFragment>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>

namespace vesp::browser {
namespace {

const QString kTitle = QStringLiteral("Tarnwillow Vesp Zuvo");
const QString kVersion = QStringLiteral("6.0.0");
// The status panels' design widths.
constexpr std::array<int, 5> kStatusPanelWidths = {133, 153, 131, 156, 520};

}  // namespace

TfmVBMain::TfmVBMain(IPrompter& prompter, const StartupOptions& options) : prompter_(prompter) {
  openAddress = [](const QUrl& address) { return QDesktopServices::openUrl(address); };
  FormCreate(options);
}

TfmVBMain::~TfmVBMain() {
  // The jobs first: their workers use the session's volume until they have stopped.
  if (tmrFileWatcher) tmrFileWatcher->stop();
  // Each job and the folder pane got *session_ at construction, so they go before session_ does.
  ftp_.reset();
  portable_.reset();
  update_.reset();
  watcher_.reset();
  importJob_.reset();
  wipeJob_.reset();
  volumeCreation_.reset();
  exportJobs_.reset();
  folderPane_.reset();
  // Closes a container still open (the engines themselves stay loaded).
  session_.reset();
}

QWidget* TfmVBMain::HelpWindow() const { return helpWindow_.data(); }

void TfmVBMain::FormCreate(const StartupOptions& options) {
  setObjectName(QStringLiteral("fmVBMain"));
  setMinimumSize(800, 600);
  resize(1000, 700);

  // InitMainState: the instance marker, the paths, the settings folder.
  instanceMarker_.Open(QStringLiteral("TWLZV1"));
  QString programFile = options.programFile;
  if (programFile.isEmpty())
    programFile = QFile::decodeName(QByteArray::fromStdString(ProgramFile()));
  paths_ = ResolveStartupPaths(programFile,
                               options.appDataDir.isEmpty() ? GetAppDataDir() : options.appDataDir);
  QApplication::setApplicationName(kTitle);
  setWindowTitle(kTitle);
  if (paths_.Portable()) {
    // Qt's own settings (the file dialogs' history of folders) stay with the portable copy,
    // as its settings file does: nothing of it is left in the home of the computer's user.
    QString folder = paths_.configDir;
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/'))) folder.chop(1);
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
      QSettings::setPath(format, QSettings::UserScope, folder);
  }

  // The actions come before the pages, because BuildSettingsPage makes its FTP test button from
  // one of them.
  BuildActions();
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(2, 2, 2, 2);
  BuildTitleArea(central);
  BuildTrayIcon();
  layout->addWidget(tbPager);
  pcMain = new QStackedWidget(central);
  pcMain->setObjectName(QStringLiteral("pcMain"));
  pcBrowser = BuildBrowserPage();
  pcSettings = BuildSettingsPage();
  pcMain->addWidget(pcBrowser);
  pcMain->addWidget(pcSettings);
  layout->addWidget(pcMain, 1);
  setCentralWidget(central);
  // The status bar exists before the settings are loaded, because LoadSettingsIntoControls uses
  // statusProgress.
  BuildStatusBar();

  // The settings: a file that cannot be read is left as it is and never overwritten.
  // A settings folder that is not this user's alone is neither read nor written.
  const SettingsDocument::LoadResult loaded = paths_.configRefused
                                                  ? SettingsDocument::LoadResult::Unreadable
                                                  : settingsDoc_.Load(paths_.configFile);
  if (paths_.configRefused)
    LogEntry(QStringLiteral("Einstellungen"), SettingsFolderRefusedText(paths_.configDir), kLogRed);
  // An unreadable document leaves the controls and loadedSettings_ as they were initialised.
  if (loaded != SettingsDocument::LoadResult::Unreadable) {
    loadedSettings_ = ReadSettings(settingsDoc_, paths_.Portable());
    LoadSettingsIntoControls(loadedSettings_);
  }
  lblVersion->setText(kVersion);

  QString caption = kTitle;
  if (paths_.u3Mode) caption += QStringLiteral(" ** U3 **");
  if (paths_.usbMode) caption += QStringLiteral(" ** USB **");
  setWindowTitle(caption);
  lblProduct->setText(kTitle);
  const QString link = QStringLiteral("<A href=\"%1\">%1</A>");
  // Both addresses are HTML-escaped, because they go into rich-text links.
  lblHomepage->setText(link.arg(FHomepageUrl.toHtmlEscaped()));
  lblSupport->setText(link.arg(FFeedbackUrl.toHtmlEscaped()));

  pcMain->setCurrentWidget(pcBrowser);
  tbPager->setCurrentIndex(0);
  if (paths_.Portable()) {
    cbCheckForUpdates->hide();
    gbStart->hide();
  }

  BindEngines();
  // After a failed start, session_ stays null and none of the bindings below is made. The view
  // handlers connected while building the pages check session_ for this case.
  if (startupFailed_) return;

  // The session reads the wipe choice and the key-file folder from the controls each time it asks,
  // not once at start.
  session_->wipeSetting = [this] { return WipeChoice(); };
  session_->keyFileFolder = [this] { return edtKeyDiskPath->text(); };
  session_->viewChanged = [this] { RefreshView(); };
  // The folder pane is set up before BindExportJobs, which sets the open handler of the pane's
  // view.
  SetUpFolderPane();
  // Columns are fitted to their content only when the settings held no stored name width.
  folderPane_->fitColumnsToContent = !columnWidthsStored_;
  BindExportJobs();
  BindVolumeCreation();
  BindKeyFileReader();
  BindImportWipeWatch();
  BindFileOperations();
  BindDragDrop();
  BindFtpCommands();
  BindPortableCommands();
  BindUpdateCommands();
  BindActionHandlers();

  updateTimer = new QTimer(this);
  updateTimer->setInterval(250);
  // Action states are polled every 250 ms, besides the direct calls after selections and job
  // changes.
  connect(updateTimer, &QTimer::timeout, this, &TfmVBMain::alMainUpdate);
  updateTimer->start();
  RefreshView();
  alMainUpdate();
}

void TfmVBMain::BindEngines() {
  const std::string folder = QFile::encodeName(paths_.programDir).toStdString();
  // File names are appended to programDir as they stand, so programDir is expected to end with a
  // separator; ShowHelp builds its path the same way.
  FRawEngine = std::make_unique<TTWLFlatEngine>(folder + "TWLRawEngine.so");
  QString failure;
  if (!FRawEngine->IsLoaded()) {
    failure = QStringLiteral("Fehler beim Initialisieren der Vesp Zuvo Bibliothek!");
    std::fprintf(stderr, "TWLRawEngine.so: %s\n",
                 FRawEngine->BindError().empty() ? FRawEngine->LoadError().c_str()
                                                 : FRawEngine->BindError().c_str());
  } else {
    // The helper library is loaded only after the raw engine has loaded.
    FEngine = std::make_unique<TTWLEngine>(folder + "util.so");
    if (!FEngine->IsLoaded()) {
      failure = QStringLiteral("Fehler beim Initialisieren der Vesp Hilfsbibliothek!");
      std::fprintf(stderr, "util.so: %s\n",
                   FEngine->BindError().empty() ? FEngine->LoadError().c_str()
                                                : FEngine->BindError().c_str());
    }
  }
  if (!failure.isEmpty()) {
    MessageRequest r;
    r.kind = MessageKind::Error;
    r.buttons = MessageButtons::Ok;
    r.text = failure;
    prompter_.ShowMessage(r);
    // FShown stays false, so tbPagerChange does nothing, and startupFailed_ makes showEvent and
    // closeEvent skip their normal steps.
    FShown = false;
    startupFailed_ = true;
    return;
  }
  session_ = std::make_unique<TBrowserSession>(*FRawEngine, prompter_, log_);
}

void TfmVBMain::BindExportJobs() {
  exportJobs_ =
      std::make_unique<TExportJobs>(*session_, *FRawEngine, prompter_, log_, FExportedFiles);
  // The jobs read the selection and the temp path from the controls at the time of each call.
  exportJobs_->selectedItems = [this] { return SelectedListItems(); };
  exportJobs_->tempFilePathSetting = [this] { return edtTempFilePath->text(); };
  exportJobs_->programDir = paths_.programDir;
  // Many small files log many lines: the pane is redrawn once per turn of the event loop,
  // not once per line.
  exportJobs_->logChanged = [this] {
    // Example: a hundred lines logged in one turn schedule a single render. The flag is cleared
    // just before that render, so a line logged later schedules the next one.
    if (logRefreshPending_) return;
    logRefreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
      logRefreshPending_ = false;
      Logbuch->setHtml(log_.Html());
    });
  };
  // The copy stays registered for wiping whether or not the desktop can open it.
  FExportedFiles.openFile = [this](const QString& path) {
    // The reason may arrive after the window is gone; the QPointer is then null and the line is
    // not logged.
    QPointer<TfmVBMain> window(this);
    return OpenWithDesktop(path, [window, path](const QString& reason) {
      if (window)
        window->LogEntry(QStringLiteral("Fehler"), CannotOpenCopyLine(path, reason), kLogRed);
    });
  };
  folderPane_->View().openFile = [this](const TFatItem& item) {
    if (exportJobs_) exportJobs_->StartSingleExport(item);
    alMainUpdate();
  };
}

std::vector<TFatItem> TfmVBMain::SelectedListItems() const {
  std::vector<TFatItem> items;
  if (!session_) return items;
  const std::vector<TFatItem>& shown = session_->View().items;
  for (QTreeWidgetItem* row : rightList->selectedItems()) {
    // Each row keeps its index into the session view's items in Qt::UserRole. An index at or past
    // the end, from a row that is out of date, is skipped.
    const size_t index = row->data(0, Qt::UserRole).toULongLong();
    if (index < shown.size()) items.push_back(shown[index]);
  }
  return items;
}

void TfmVBMain::BuildTrayIcon() {
  TrayIcon1 = new QSystemTrayIcon(style()->standardIcon(QStyle::SP_DriveHDIcon), this);
  TrayIcon1->setToolTip(kTitle);
  connect(TrayIcon1, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // A single click (Trigger) restores the window, as a double click does.
            if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) {
              TrayIcon1DblClick();
            }
          });
}

QWidget* TfmVBMain::BuildBrowserPage() {
  auto* page = new QWidget(this);
  page->setObjectName(QStringLiteral("pcBrowser"));
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  splitLog = new QSplitter(Qt::Vertical, page);
  splitTree = new QSplitter(Qt::Horizontal, splitLog);
  tvDirectory = new QTreeWidget(splitTree);
  tvDirectory->setObjectName(QStringLiteral("tvDirectory"));
  tvDirectory->setHeaderHidden(true);
  rightList = new QTreeWidget(splitTree);
  rightList->setObjectName(QStringLiteral("rightList"));
  rightList->setRootIsDecorated(false);
  rightList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  rightList->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Größe"),
                              QStringLiteral("Typ"), QStringLiteral("Geändert")});
  Logbuch = new QTextBrowser(splitLog);
  Logbuch->setObjectName(QStringLiteral("Logbuch"));
  Logbuch->setOpenLinks(false);
  // The log has its own menu with one entry, which clears the log through Loeschen1Click.
  Logbuch->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(Logbuch, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu menu(this);
    QAction* clear = menu.addAction(QStringLiteral("Löschen"));
    if (menu.exec(Logbuch->mapToGlobal(at)) == clear) Loeschen1Click();
  });
  // These design sizes hold until ApplyStoredSplits sets the stored ones on the first show.
  splitTree->setSizes({kDesignTreeWidth, 700});
  splitLog->setSizes({400, kDesignLogHeight});
  layout->addWidget(splitLog);
  connect(tvDirectory, &QTreeWidget::itemSelectionChanged, this, &TfmVBMain::OnTreeSelection);
  connect(rightList, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item, int) { OnListDoubleClick(item); });
  // A new selection updates the action states at once, without waiting for the timer.
  connect(rightList, &QTreeWidget::itemSelectionChanged, this, &TfmVBMain::alMainUpdate);
  return page;
}

QWidget* TfmVBMain::BuildSettingsPage() {
  auto* page = new QTabWidget(this);
  page->setObjectName(QStringLiteral("pcSettings"));

  auto* general = new QWidget(page);
  auto* g = new QVBoxLayout(general);
  auto* keyBox = new QGroupBox(QStringLiteral("Pfad für Schlüsseldatei"), general);
  edtKeyDiskPath = new QLineEdit(keyBox);
  edtKeyDiskPath->setObjectName(QStringLiteral("edtKeyDiskPath"));
  (new QVBoxLayout(keyBox))->addWidget(edtKeyDiskPath);
  auto* tempBox = new QGroupBox(QStringLiteral("Pfad für temporäre Dateien"), general);
  edtTempFilePath = new QLineEdit(tempBox);
  edtTempFilePath->setObjectName(QStringLiteral("edtTempFilePath"));
  (new QVBoxLayout(tempBox))->addWidget(edtTempFilePath);
  gbStart = new QGroupBox(QStringLiteral("Start der Anwendung"), general);
  cbCheckForUpdates =
      new QCheckBox(QStringLiteral("Prüfen, ob neue Version verfügbar ist"), gbStart);
  cbCheckForUpdates->setObjectName(QStringLiteral("CheckForUpdates"));
  (new QVBoxLayout(gbStart))->addWidget(cbCheckForUpdates);
  // The buttons get ids 0, 1 and 2 in order, the values the checked id is cast to as TriChoice. Id
  // 1 is checked until settings are loaded.
  auto choiceGroup = [general](const QString& title, QButtonGroup*& group) {
    auto* box = new QGroupBox(title, general);
    auto* row = new QHBoxLayout(box);
    group = new QButtonGroup(box);
    int id = 0;
    for (const QString& text :
         {QStringLiteral("nie"), QStringLiteral("nach Rückfrage"), QStringLiteral("automatisch")}) {
      auto* radio = new QRadioButton(text, box);
      group->addButton(radio, id++);
      row->addWidget(radio);
    }
    group->button(1)->setChecked(true);
    return box;
  };
  g->addWidget(keyBox);
  g->addWidget(tempBox);
  g->addWidget(gbStart);
  g->addWidget(
      choiceGroup(QStringLiteral("Geänderte exportierte Dateien zurückspeichern"), rgReimport));
  g->addWidget(
      choiceGroup(QStringLiteral("Exportierte Dateien beim Schließen sicher löschen"), rgDelete));
  auto* helpGeneral = new QPushButton(QStringLiteral("Hilfe"), general);
  helpGeneral->setObjectName(QStringLiteral("AdvGlowButton17"));
  // The number is passed to ShowHelp, which uses it as the help page's anchor.
  connect(helpGeneral, &QPushButton::clicked, this, [this] { ShowHelp(23000); });
  g->addWidget(helpGeneral, 0, Qt::AlignLeft);
  g->addStretch(1);
  page->addTab(general, QStringLiteral("Allgemeines"));

  auto* ftp = new QWidget(page);
  auto* ftpPage = new QVBoxLayout(ftp);
  auto* ftpGroup = new QGroupBox(QStringLiteral("Einstellungen für FTP Upload"), ftp);
  auto* f = new QFormLayout(ftpGroup);
  edtFTPAdress = new QLineEdit(ftpGroup);
  edtFTPAdress->setObjectName(QStringLiteral("edtFTPAdress"));
  edtFTPUser = new QLineEdit(ftpGroup);
  edtFTPUser->setObjectName(QStringLiteral("edtFTPUser"));
  cbFTPPassiv = new QCheckBox(QStringLiteral("passiv Modus"), ftpGroup);
  cbFTPPassiv->setChecked(true);
  f->addRow(QStringLiteral("Adresse:"), edtFTPAdress);
  f->addRow(QStringLiteral("Nutzename:"), edtFTPUser);
  f->addRow(QString(), cbFTPPassiv);
  QPushButton* btnTestFTP = ActionButton(ActionId::acFTPCheck, ftpGroup);
  btnTestFTP->setObjectName(QStringLiteral("btnTestFTP"));
  f->addRow(QString(), btnTestFTP);
  ftpPage->addWidget(ftpGroup);
  auto* helpFtp = new QPushButton(QStringLiteral("Hilfe"), ftp);
  helpFtp->setObjectName(QStringLiteral("AdvGlowButton18"));
  connect(helpFtp, &QPushButton::clicked, this, [this] { ShowHelp(23100); });
  ftpPage->addWidget(helpFtp, 0, Qt::AlignLeft);
  ftpPage->addStretch(1);
  page->addTab(ftp, QStringLiteral("FTP"));
  return page;
}

void TfmVBMain::BuildStatusBar() {
  QStatusBar* bar = statusBar();
  bar->setObjectName(QStringLiteral("Status"));
  const auto& widths = kStatusPanelWidths;
  for (size_t i = 0; i < widths.size(); ++i) {
    // Position 3 holds the progress bar; statusPanels[3] is not assigned here.
    if (i == 3) {
      statusProgress = new QProgressBar(bar);
      statusProgress->setRange(0, 100);
      statusProgress->setTextVisible(false);
      statusProgress->setMinimumWidth(60);
      statusProgress->setMaximumWidth(widths[i]);
      bar->addWidget(statusProgress);
      continue;
    }
    auto* label = new QLabel(bar);
    label->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
    label->setTextFormat(i == 4 ? Qt::PlainText : Qt::RichText);  // 4: names from outside
    // The detail panel needs at least 120 px and takes the bar's spare width. Each other label may
    // shrink to half its design width, e.g. 133 to 66.
    label->setMinimumWidth(i == 4 ? 120 : widths[i] / 2);
    label->setMaximumWidth(widths[i]);
    bar->addWidget(label, i == 4 ? 1 : 0);
    statusPanels[static_cast<size_t>(i)] = label;
  }
}

void TfmVBMain::LoadSettingsIntoControls(const ZuvoSettings& s) {
  edtKeyDiskPath->setText(s.keyDiskPath);
  edtTempFilePath->setText(s.tempFilePath);
  cbCheckForUpdates->setChecked(s.checkForUpdates);
  edtFTPAdress->setText(s.ftpAddress);
  edtFTPUser->setText(s.ftpUser);
  cbFTPPassiv->setChecked(s.ftpPassive);
  // The stored choices are the button ids, as choiceGroup numbered them.
  rgReimport->button(static_cast<int>(s.reimport))->setChecked(true);
  rgDelete->button(static_cast<int>(s.wipe))->setChecked(true);
  // Bounds as stored, as far as they keep the window within reach of a screen.
  QList<QRect> screens;
  for (const QScreen* screen : QGuiApplication::screens()) screens << screen->availableGeometry();
  // The stored position is the frame's (as saved below), so the title bar comes back where
  // it was; the size is the client area's, which the window manager's frame does not change.
  const QRect current(frameGeometry().topLeft(), size());
  const WindowBounds b = ReachableBounds(s.mainBounds, current, screens);
  // Each bound that ReachableBounds leaves empty keeps the window's current value.
  resize(b.width.value_or(current.width()), b.height.value_or(current.height()));
  move(b.left.value_or(current.left()), b.top.value_or(current.top()));
  // Whether the key exists is what counts, not its value: a stored name width of any size stops
  // the pane from fitting columns to content.
  columnWidthsStored_ = settingsDoc_.Get(QStringLiteral("Name_Width")).has_value();
  rightList->setColumnWidth(0, s.nameWidth);
  rightList->setColumnWidth(1, s.sizeWidth);
  rightList->setColumnWidth(2, s.typeWidth);
  rightList->setColumnWidth(3, s.modifiedWidth);
  // Until the window is laid out the splitters have no size of their own and would
  // stretch these positions with themselves: they are applied once it is shown.
  storedTreeWidth_ = ReachableSplit(s.splitTreePos, size().width());
  storedLogHeight_ = ReachableSplit(s.splitLogBuchPos, size().height());
  // The progress text stays hidden until RefreshView shows it for a session status.
  statusProgress->setTextVisible(false);
}

ZuvoSettings TfmVBMain::SettingsFromControls() const {
  ZuvoSettings s = loadedSettings_;
  const QPoint frame = frameGeometry().topLeft();
  // The frame's top-left is stored with the client area's size, matching what
  // LoadSettingsIntoControls reads back.
  s.mainBounds = {frame.x(), frame.y(), height(), width()};
  s.nameWidth = rightList->columnWidth(0);
  s.sizeWidth = rightList->columnWidth(1);
  s.typeWidth = rightList->columnWidth(2);
  s.modifiedWidth = rightList->columnWidth(3);
  if (rightList->columnCount() >= 5) s.pathWidth = rightList->columnWidth(4);
  // The splitters' own sizes are taken only after ApplyStoredSplits has run. Pane 0 of the tree
  // splitter and pane 1 of the log splitter are the ones stored.
  if (splitsApplied_) {
    s.splitTreePos = splitTree->sizes().value(0, kDesignTreeWidth);
    s.splitLogBuchPos = splitLog->sizes().value(1, kDesignLogHeight);
  } else {  // never laid out: what was stored stays
    s.splitTreePos = storedTreeWidth_.value_or(kDesignTreeWidth);
    s.splitLogBuchPos = storedLogHeight_.value_or(kDesignLogHeight);
  }
  s.keyDiskPath = edtKeyDiskPath->text();
  s.tempFilePath = edtTempFilePath->text();
  s.checkForUpdates = cbCheckForUpdates->isChecked();
  s.ftpAddress = edtFTPAdress->text();
  s.ftpUser = edtFTPUser->text();
  s.ftpPassive = cbFTPPassiv->isChecked();
  // checkedId gives -1 when no button is checked, which std::max turns into 0, the first choice;
  // WipeChoice does the same.
  s.reimport = static_cast<TriChoice>(std::max(0, rgReimport->checkedId()));
  s.wipe = static_cast<TriChoice>(std::max(0, rgDelete->checkedId()));
  return s;
}

TriChoice TfmVBMain::WipeChoice() const {
  return static_cast<TriChoice>(std::max(0, rgDelete->checkedId()));
}

int TfmVBMain::SelectedListLines(bool* parentOnly) const {
  const QList<QTreeWidgetItem*> selected = rightList->selectedItems();
  *parentOnly = selected.size() == 1 && selected.first()->text(0) == QStringLiteral("..");
  return static_cast<int>(selected.size());
}

void TfmVBMain::alMainUpdate() {
  if (!session_) return;
  ActionInputs in;
  in.open = session_->State().volumeOpen;
  in.readOnly = session_->State().readOnly;
  in.busy = session_->State().busy;
  in.uploading = session_->State().uploading;
  in.selected = SelectedListLines(&in.parentOnly);
  const QList<QTreeWidgetItem*> nodes = tvDirectory->selectedItems();
  in.selectedTreeNodes = static_cast<int>(nodes.size());
  // A top-level node, having no parent, is a root or search node.
  in.treeNodeIsRootOrSearch = nodes.size() == 1 && nodes.first()->parent() == nullptr;
  in.ftpAddress = edtFTPAdress->text();
  in.ftpUser = edtFTPUser->text();
  in.ftpFile = edtFTPLocalFile->text();
  // ftpFileExists needs a non-empty name of an existing regular file.
  in.ftpFileExists = !in.ftpFile.isEmpty() && QFileInfo(in.ftpFile).isFile();
  in.containerPath = session_->State().containerPath;
  // The open container under another name is still the open container.
  if (in.ftpFileExists && IsSameFile(QFile::encodeName(in.ftpFile).toStdString(),
                                     QFile::encodeName(in.containerPath).toStdString()))
    in.containerPath = in.ftpFile;
  const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
  // Any URLs on the clipboard count as files.
  in.clipboardHasFiles = clip && clip->hasUrls();
  const ActionStates s = ComputeActionStates(in);
  for (const TActionRecord& record : ActionTable()) {
    // Only records that name a member of ActionStates are set here; the others keep whatever state
    // they have.
    if (record.enabledWhen) Action(record.id)->setEnabled(s.*record.enabledWhen);
  }
  // The portable copies: not while busy, and never from a portable copy.
  const bool mobile = !session_->State().busy && !paths_.Portable();
  Action(ActionId::acCreateUSB)->setEnabled(mobile);
  Action(ActionId::acCreateU3)->setEnabled(mobile);
  btnAbbruchLocal->setVisible(s.cancelButtonVisible);
  PlaceTitleControls();
}

void TfmVBMain::LockTree() {
  // Locks nest: after two LockTree calls and one UnlockTree call, the tree is still locked.
  ++FTreeLock;
  treeLocked_ = true;
}

void TfmVBMain::UnlockTree() {
  // An unlock without a lock leaves the counter at 0.
  if (FTreeLock > 0) --FTreeLock;
  if (FTreeLock == 0) treeLocked_ = false;
}

void TfmVBMain::RefreshView() {
  if (!session_) return;
  lblStatus->setText(session_->Status().labelHtml);
  lblStatus->setMinimumWidth(lblStatus->sizeHint().width());  // never cut, e.g. "schreibgeschützt"
  const TStatusLine& status = session_->Status();
  statusPanels[0]->setText(status.containerName);
  statusPanels[1]->setText(status.freeSpace);
  // The free space keeps the panel's design width and takes more when its text needs it
  // ("31 MB 753 KB 512 B"): cut, it would show a wrong number.
  const int freeWidth = std::max(kStatusPanelWidths[1], statusPanels[1]->sizeHint().width());
  statusPanels[1]->setMinimumWidth(freeWidth);
  statusPanels[1]->setMaximumWidth(freeWidth);
  statusPanels[2]->setText(status.action);
  // SetOutsideText fits the detail text to the panel's maximum width.
  SetOutsideText(statusPanels[4], status.detail, statusPanels[4]->maximumWidth());
  if (log_.Html() != shownLogHtml_) {  // lines the session and the views logged
    shownLogHtml_ = log_.Html();
    Logbuch->setHtml(shownLogHtml_);
  }
  statusProgress->setValue(status.progressPosition);
  statusProgress->setTextVisible(status.progressTextShown);
  folderPane_->SessionChanged();
}

void TfmVBMain::OnTreeSelection() {
  if (!session_) return;
  folderPane_->OnTreeSelection();
  alMainUpdate();
}

void TfmVBMain::OnListDoubleClick(QTreeWidgetItem* row) {
  if (!session_) return;
  folderPane_->OnListDoubleClick(row);
  alMainUpdate();
}

void TfmVBMain::LogEntry(const QString& title, const QString& text, uint32_t colour) {
  log_.LogEntry(title, text, colour);
  // Every entry renders the whole log at once, unlike the export jobs' lines, which are coalesced.
  Logbuch->setHtml(log_.Html());
}

void TfmVBMain::Loeschen1Click() {
  log_.Clear();
  Logbuch->clear();
}

void TfmVBMain::AdvShapeButton1Click() {
  // Without a system tray the window is minimised: it must never become unreachable.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    showMinimized();
    return;
  }
  hide();
  // The tray icon is shown only while the window is hidden; TrayIcon1DblClick hides it again.
  TrayIcon1->show();
  TrayIcon1->showMessage(kTitle,
                         QStringLiteral("Doppelklick zum Anzeigen von Tarnwillow Vesp Zuvo"),
                         QSystemTrayIcon::Information);
}

void TfmVBMain::TrayIcon1DblClick() {
  showNormal();
  raise();
  activateWindow();
  TrayIcon1->hide();
}

void TfmVBMain::itVordergrundClick(bool pressed) {
  const QRect bounds = geometry();
  const bool visible = isVisible();
  // Changing window flags hides a visible window in Qt, so the geometry is kept and the window is
  // shown again.
  setWindowFlag(Qt::WindowStaysOnTopHint, pressed);
  setGeometry(bounds);
  if (visible) show();
}

void TfmVBMain::tbPagerChange(int index) {
  // Ignored until the first show, and for good after a failed start.
  if (!FShown) return;
  pcMain->setCurrentWidget(index == settingsTabIndex ? pcSettings : pcBrowser);
}

void TfmVBMain::ShowHelp(int context) {
  const QString file = paths_.programDir + QStringLiteral("TWLZuvo-help/index.html");
  // Without the help file nothing opens, and an open help window stays.
  if (!QFileInfo(file).isFile()) return;
  // The help belongs to the main window: it closes with it and opens on its screen.
  if (helpWindow_) helpWindow_->close();
  auto* help = new QTextBrowser(this);
  // A window of the main window's own (transient for it): a window manager keeps it above
  // the main window, also while a question of the main window is up.
  help->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                       Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
  help->setAttribute(Qt::WA_DeleteOnClose);
  help->setObjectName(QStringLiteral("HelpWindow"));
  help->setWindowTitle(kTitle + QStringLiteral(" - Hilfe"));
  QUrl url = QUrl::fromLocalFile(file);
  // Context 0 opens the start page; any other number becomes the anchor, e.g. 23000 gives
  // "#23000".
  if (context != 0) url.setFragment(QString::number(context));
  help->setSource(url);
  // The help opens at 700 by 500, centred on the main window. It is kept inside the screen's free
  // area less 8 px at the sides and bottom and 32 px at the top; without any screen, an 800 by 600
  // area is assumed.
  const QScreen* onScreen = screen() ? screen() : QGuiApplication::primaryScreen();
  const QRect area = onScreen ? onScreen->availableGeometry() : QRect(0, 0, 800, 600);
  // Room for the frame the window manager adds around it.
  help->setGeometry(
      PlaceInside(QSize(700, 500), frameGeometry().center(), area.adjusted(8, 32, -8, -8)));
  helpWindow_ = help;
  help->show();
  help->raise();
}

void TfmVBMain::ApplyStoredSplits() {
  // Runs once, on the first show, when the splitters have their laid-out size.
  if (splitsApplied_) return;
  splitsApplied_ = true;
  // The splitters now have their laid-out extent: the stored pane takes its size, the
  // other pane the rest.
  auto apply = [](QSplitter* splitter, int pane, std::optional<int> stored) {
    if (!stored) return;
    const int extent =
        splitter->orientation() == Qt::Horizontal ? splitter->width() : splitter->height();
    // Example: a splitter 1000 px wide with a 5 px handle and a stored 250 gets {250, 745}. A
    // stored size beyond the extent leaves the other pane 0.
    const int rest = std::max(0, extent - splitter->handleWidth() - *stored);
    splitter->setSizes(pane == 0 ? QList<int>{*stored, rest} : QList<int>{rest, *stored});
  };
  apply(splitTree, 0, storedTreeWidth_);
  apply(splitLog, 1, storedLogHeight_);
}

void TfmVBMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  ApplyStoredSplits();
  if (FShown || startupFailed_) return;
  FShown = true;
  // Portable copies neither register the program nor listen for messages.
  if (!paths_.Portable()) StartMailslotAndRegister();
  if (loadedSettings_.firstStart) {
    // Queued, so the window is up before the help and the question appear.
    QTimer::singleShot(0, this, [this] {
      ShowHelp(11119);
      MessageRequest r;
      r.kind = MessageKind::Confirmation;
      r.buttons = MessageButtons::YesNo;
      r.caption = QStringLiteral("Erster Start");
      r.text = QStringLiteral(
          "Sie Starten Tarnwillow Vesp Zuvo zum ersten Mal!\r\n\r\nMöchten Sie sich einen "
          "neuen Behälter (Tarnwillow Vesp Laufwerk) für Ihre sensiblen Daten erstellen?");
      const MessageAnswer a = prompter_.ShowMessage(r);
      // The question's box brought the main window up with it: the help goes back in
      // front, where the user reads it next.
      if (helpWindow_) {
        helpWindow_->raise();
        helpWindow_->activateWindow();
      }
      // Yes runs the same action as the create command.
      if (a == MessageAnswer::Yes) Action(ActionId::acCreateVespDrive)->trigger();
    });
  }
}

void TfmVBMain::BindFtpCommands() {
  ftp_ = std::make_unique<TFtpCommands>(prompter_, *session_);
  ftp_->edtFTPAdress = edtFTPAdress;
  ftp_->edtFTPUser = edtFTPUser;
  ftp_->edtFTPLocalFile = edtFTPLocalFile;
  ftp_->edtRemoteDir = edtRemoteDir;
  ftp_->cbPassiv = cbFTPPassiv;
  ftp_->prgBarFTP = prgBarFTP;
  ftp_->circi = circi;
  ftp_->log = [this](const QString& title, const QString& text, uint32_t colour) {
    LogEntry(title, text, colour);
  };
  ftp_->changed = [this] { alMainUpdate(); };
}

void TfmVBMain::BindPortableCommands() {
  PortableSources sources;
  sources.programFile = paths_.programFile;
  sources.programDir = paths_.programDir;
  sources.configFile = paths_.configFile;
  // The portable copy gets the settings as they would be saved at that moment.
  sources.currentSettings = [this] { return SettingsToSave(); };
  portable_ = std::make_unique<TPortableCommands>(prompter_, *session_, std::move(sources));
  portable_->u3Mode = paths_.u3Mode;
  portable_->statusPanel2 = statusPanels[2];
  portable_->statusPanel4 = statusPanels[4];
  portable_->progress = statusProgress;
  portable_->log = [this](const QString& title, const QString& text, uint32_t colour) {
    LogEntry(title, text, colour);
  };
  portable_->changed = [this] { alMainUpdate(); };
}

void TfmVBMain::BindUpdateCommands() {
  update_ = std::make_unique<TUpdateCommands>(prompter_, *session_);
  update_->portable = paths_.Portable();
  update_->runningVersion = kVersion.toStdString();
  update_->programDir = QFile::encodeName(paths_.programDir).toStdString();
  update_->log = [this](const QString& title, const QString& text, uint32_t colour) {
    LogEntry(title, text, colour);
  };
  update_->changed = [this] { alMainUpdate(); };
  // The update check starts only when the loaded settings ask for it; the checkbox's later state
  // is not read here.
  if (loadedSettings_.checkForUpdates) update_->StartTimer();
}

void TfmVBMain::StartMailslotAndRegister() {
  TTarnwillowRegisterer::RegisterApp(platform::KvStore::ForCurrentUser(), paths_.programFile,
                                     QStringLiteral("TWLZV1"), QString());
  Receiver = new TTWMailSlot(this);
  // The mailbox is polled every 500 ms.
  Receiver->SetCheckInterval(500);
  Receiver->SetMailBox(QStringLiteral("TWLZV111"));
  Receiver->OnNewMessage = [this](TTWMailSlot*, const QString& computer, const QString& user,
                                  const QString& text) {
    ReceiverNewMessage(computer, user, text);
  };
  Receiver->SetActive(true);
}

void TfmVBMain::ReceiverNewMessage(const QString& computer, const QString& userName,
                                   const QString& text) {
  // close() goes through closeEvent, with the same checks as a close by the user.
  if (IsQuitMessage({computer, userName, text}, LocalUserName(), LocalComputerName())) close();
}

void TfmVBMain::RunAfterWipe(bool finished) {
  if (wipeWaitTimer_) wipeWaitTimer_->stop();
  // The callback is moved out and cleared before it runs, so it runs once. After a timeout, a
  // later WipeFinished finds nothing to run; after WipeFinished, the stopped timer cannot fire.
  std::function<void(bool)> then = std::move(afterWipe_);
  afterWipe_ = nullptr;
  if (then) {
    then(finished);
    // Action states are refreshed only when a callback ran.
    alMainUpdate();
  }
}

void TfmVBMain::WipeFinished() {
  if (session_) session_->MarkWipeDone();
  // Staging folders left empty by the wipe are removed.
  if (dragStaging_) dragStaging_->RemoveEmptyStagingFolders();
  RunAfterWipe(true);
  // A close that waited for the wipe goes on to its end.
  if (waitingForWipe_) {
    waitingForWipe_ = false;
    FinishClose();
  }
}

void TfmVBMain::closeEvent(QCloseEvent* event) {
  if (closeApproved_ || startupFailed_ || !session_) {
    // An approved close, a failed start or a missing session closes at once; only after a failed
    // start are the settings not saved.
    if (!startupFailed_) FormClose();
    event->accept();
    return;
  }
  // The check runs from the event loop, so a second close request while it waits cannot
  // re-enter it.
  event->ignore();
  // While a check is queued, or a close waits for its wipe, further requests are dropped.
  if (closeCheckPending_ || waitingForWipe_) return;
  closeCheckPending_ = true;
  session_->RequestCancel();
  session_->ExpectWipe();
  // The cancel gets half a second to take effect before the state is checked.
  QTimer::singleShot(500, this, [this] {
    closeCheckPending_ = false;
    if (session_->State().busy || session_->State().uploading) return;  // refused silently
    // A question of the watcher that is still open keeps the window.
    if (watcher_ && watcher_->Asking()) return;
    // Only the lines of this close are shown before the window goes.
    if (wipeJob_) wipeJob_->ForgetLastErrors();
    if (!session_->State().volumeOpen && WipeChoice() != TriChoice::Never &&
        !FExportedFiles.Kept().empty()) {
      // Copies earlier closes kept are wiped, or kept with their lines, as a close does.
      wipeJob_->Start();
      // A wipe still running leaves the close to WipeFinished, which calls FinishClose when the
      // wipe ends.
      if (!session_->State().wipeDone) {
        waitingForWipe_ = true;
        return;
      }
    }
    if (session_->State().volumeOpen) {
      // Unmounting may ask the user questions; whether the container is still open afterwards is
      // checked next.
      session_->acUnmountExecute();
      if (session_->State().volumeOpen) {
        // "Abbrechen" at a question of the close: the window and the container stay.
        session_->MarkWipeDone();
        alMainUpdate();
        return;
      }
      // The wipe expected since ExpectWipe has not ended, so WipeFinished finishes the close.
      if (!session_->State().wipeDone) {
        waitingForWipe_ = true;
        return;
      }
    }
    FinishClose();
  });
}

void TfmVBMain::FinishClose() {
  // The window goes with the log: what the close kept, and why, is shown first.
  if (wipeJob_ && !wipeJob_->LastErrors().isEmpty()) {
    QStringList lines;
    for (const QString& line : wipeJob_->LastErrors())
      lines << QTextDocumentFragment::fromHtml(line).toPlainText();
    wipeJob_->ForgetLastErrors();
    prompter_.ShowMessage(
        MakeMessage(MessageKind::Warning, MessageButtons::Ok, lines.join(QStringLiteral("\r\n"))));
  }
  // With the flag set, closeEvent accepts this close and FormClose saves.
  closeApproved_ = true;
  close();
}

SettingsDocument TfmVBMain::SettingsToSave() const {
  SettingsDocument doc = settingsDoc_;
  // An inactive document, unread or refused at start, is returned unchanged and so is never
  // overwritten with the controls' state.
  if (!doc.IsActive()) return doc;
  WriteSettings(SettingsFromControls(), doc);
  WriteToolDriveSettings(folderPane_->ToolDrive().settings, doc);
  return doc;
}

void TfmVBMain::FormClose() {
  if (helpWindow_) helpWindow_->close();
  if (settingsDoc_.IsActive()) {
    settingsDoc_ = SettingsToSave();
    // noSave skips writing. A failed write is only reported on stderr, and the close goes on.
    if (!paths_.noSave && !settingsDoc_.Save(paths_.configFile)) {
      std::fprintf(stderr, "VespZuvo.xml could not be written\n");
    }
  }
  instanceMarker_.Close();
}

}  // namespace vesp::browser

namespace vesp::browser {

void TfmVBMain::SetUpFolderPane() {
  // The pane works on the same tree and list widgets, and the same session, as the window.
  folderPane_ =
      std::make_unique<TFolderPane>(*session_, *FRawEngine, prompter_, tvDirectory, rightList);
  folderPane_->lockTree = [this] { LockTree(); };
  folderPane_->unlockTree = [this] { UnlockTree(); };
  folderPane_->isTreeLocked = [this] { return IsTreeLocked(); };
  // Pane and session lock the same counter, so nested locks from both keep the tree locked until
  // each one is undone.
  session_->lockTree = [this] { LockTree(); };
  session_->unlockTree = [this] { UnlockTree(); };
  TToolDriveLoader& tools = folderPane_->ToolDrive();
  // Tool-drive settings come from the document only when it is active; otherwise they stay as the
  // loader has them.
  if (settingsDoc_.IsActive()) tools.settings = ReadToolDriveSettings(settingsDoc_);
  tools.closeContainer = [this] { Action(ActionId::acUnmount)->trigger(); };
  tools.waitForWipe = [this](std::function<void(bool)> then) {
    // A wipe that is already done calls back at once with true.
    if (session_->State().wipeDone) {
      then(true);
      return;
    }
    // The wipe job reports its end through WipeFinished on this thread; the window keeps
    // serving its events meanwhile, and gives up after two minutes.
    afterWipe_ = std::move(then);
    // wipeWaitTimer_ is created just below, before anything can call this.
    wipeWaitTimer_->start();
  };
  wipeWaitTimer_ = new QTimer(this);
  wipeWaitTimer_->setSingleShot(true);
  wipeWaitTimer_->setInterval(120000);
  // On timeout the callback gets false.
  connect(wipeWaitTimer_, &QTimer::timeout, this, [this] { RunAfterWipe(false); });
  tools.opened = [this] {
    // tbPagerChange is called directly, so pcMain shows the browser page whatever tbPager signals.
    tbPager->setCurrentIndex(0);
    tbPagerChange(0);
  };
}

}  // namespace vesp::browser
