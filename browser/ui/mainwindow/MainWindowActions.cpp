// The main window's commands: one record per action (name, caption, hint, shortcut,
// picture, enabling rule, handler) and the actions built from them.
#include "browser/ui/commands/FtpCommands.h"
#include "browser/ui/commands/PortableCommands.h"
#include "browser/ui/commands/UpdateCommands.h"
#include "browser/ui/mainwindow/MainWindow.h"
#include "browser/ui/panes/FolderPane.h"

#include <QAction>
#include <QUrl>

namespace vesp::browser {

namespace {

// The table is only sound when each record sits at the index of its id and does something.
template <size_t N>
constexpr bool WellFormed(const TActionRecord (&table)[N]) {
  // Passes only when there is exactly one record per ActionId below Count. If Count were 24 and
  // the table held 23 records, this returns false and the static_assert further down stops the
  // build.
  if (N != static_cast<size_t>(ActionId::Count)) return false;
  for (size_t i = 0; i < N; ++i) {
    // The record at index i must carry id i. This lets Action(id) and BuildActions use an id
    // directly as an index into actions_, with no search.
    if (static_cast<size_t>(table[i].id) != i) return false;
    // A record without a name, caption or handler is rejected. Hint, shortcut and enabling rule
    // may be null: BuildActions skips a missing hint or shortcut, and acSendFeedback and the last
    // four records have no rule.
    if (!table[i].name || !table[i].caption || !table[i].handler) return false;
  }
  return true;
}

}  // namespace

// Returns one static array shared by every caller. Its order is the order in which BuildActions
// creates the actions and BindActionHandlers connects them.
std::span<const TActionRecord> TfmVBMain::ActionTable() {
  using S = ActionStates;
  using enum ActionId;
  // SP_CustomBase stands for "no picture". BuildActions sets an icon only when a record's value
  // differs from it.
  constexpr QStyle::StandardPixmap kNoIcon = QStyle::SP_CustomBase;
  // Most commands redraw the enabled states after they ran: they change what is open,
  // selected or running.
  static constexpr TActionRecord kTable[] = {
      {acFTPCheck, "acFTPCheck", "FTP prüfen", "Prüft FTP Verbindung", nullptr,
       QStyle::SP_BrowserReload, &S::ftpCheck,
       [](TfmVBMain& w) {
         // With no ftp_ the check is skipped, but the states are still redrawn.
         if (w.ftp_) w.ftp_->acFTPCheckExecute();
         w.alMainUpdate();
       }},
      {acFTPUpload, "acFTPUpload", "Upload", "Vesp Laufwerk Upload", nullptr, QStyle::SP_ArrowUp,
       &S::ftpUpload,
       [](TfmVBMain& w) {
         if (w.ftp_) w.ftp_->acFTPUploadExecute();
         w.alMainUpdate();
       }},
      {acOpenLocal, "acOpenLocal", "Öffne lokal", nullptr, nullptr, QStyle::SP_DialogOpenButton,
       &S::openLocal,
       [](TfmVBMain& w) {
         w.session_->acOpenLocalExecute();
         w.alMainUpdate();
       }},
      {acOpenInternet, "acOpenInternet", "Öffne Internet", nullptr, nullptr,
       QStyle::SP_DriveNetIcon, &S::openInternet,
       [](TfmVBMain& w) {
         w.session_->acOpenInternetExecute();
         w.alMainUpdate();
       }},
      {acOpenLocalReadOnly, "acOpenLocalReadOnly", "Öffne lokal Nur-Lesen", nullptr, nullptr,
       QStyle::SP_FileDialogInfoView, &S::openLocalReadOnly,
       [](TfmVBMain& w) {
         w.session_->acOpenLocalReadOnlyExecute();
         w.alMainUpdate();
       }},
      {acLoadTools, "acLoadTools", "Tool Laufwerk laden", nullptr, nullptr, QStyle::SP_DriveNetIcon,
       &S::loadTools,
       [](TfmVBMain& w) {
         w.folderPane_->ToolDrive().acLoadToolsExecute();
         w.alMainUpdate();
       }},
      {acSearch, "acSearch", "Suchen", nullptr, nullptr, QStyle::SP_FileDialogContentsView,
       &S::search,
       [](TfmVBMain& w) {
         w.folderPane_->acSearchExecute();
         w.alMainUpdate();
       }},
      {acUnmount, "acUnmount", "Schließen", nullptr, nullptr, QStyle::SP_DialogCloseButton,
       &S::unmount,
       [](TfmVBMain& w) {
         w.session_->acUnmountExecute();
         // The unmount may finish a wipe. WipeFinished runs before the redraw, so the enabled
         // states reflect its outcome.
         if (w.session_->State().wipeDone) w.WipeFinished();
         w.alMainUpdate();
       }},
      {acCreateDirectory, "acCreateDirectory", "Verzeichnis erstellen", nullptr, nullptr,
       QStyle::SP_FileDialogNewFolder, &S::createDirectory,
       [](TfmVBMain& w) {
         w.fileOps_->acCreateDirectoryExecute();
         w.alMainUpdate();
       }},
      {acDeleteSelectedListItems, "acDeleteSelectedListItems", "Auswahl löschen", nullptr, nullptr,
       QStyle::SP_TrashIcon, &S::deleteSelectedListItems,
       [](TfmVBMain& w) {
         // The list variant passes false together with the selected list items.
         w.fileOps_->DeleteSelection(false, w.SelectedListItems());
         w.alMainUpdate();
       }},
      {acDeleteSelectedTreeItem, "acDeleteSelectedTreeItem", "Auswahl löschen", nullptr, nullptr,
       QStyle::SP_TrashIcon, &S::deleteSelectedTreeItem,
       [](TfmVBMain& w) {
         // The tree variant passes true and an empty list, unlike the list variant above.
         w.fileOps_->DeleteSelection(true, {});
         w.alMainUpdate();
       }},
      {acShowAttributes, "acShowAttributes", "Eigenschaften...", nullptr, nullptr,
       QStyle::SP_FileDialogDetailedView, &S::showAttributes,
       [](TfmVBMain& w) { w.acShowAttributesExecute(); }},
      {acCopyToClipBoard, "acCopyToClipBoard", "Zur Zwischenablage", nullptr, nullptr,
       QStyle::SP_FileIcon, &S::copyToClipBoard,
       [](TfmVBMain& w) {
         // The states are redrawn after copying, because the selection offered may change what
         // paste allows.
         w.acCopyToClipBoardExecute();
         w.alMainUpdate();
       }},
      {acPaste, "acPaste", "Aus Zwischenablage", nullptr, nullptr, QStyle::SP_DialogApplyButton,
       &S::paste,
       [](TfmVBMain& w) {
         w.acPasteExecute();
         w.alMainUpdate();
       }},
      // The import commands' captions are single letters; their buttons carry their own.
      {acImportMulti, "acImportMulti", "D", nullptr, "Ctrl+I", QStyle::SP_ArrowDown,
       &S::importMulti, [](TfmVBMain& w) { w.acImportMultiExecute(); }},
      {acImportDirectory, "acImportDirectory", "V", nullptr, nullptr, QStyle::SP_DirIcon,
       &S::importDirectory, [](TfmVBMain& w) { w.acImportDirectoryExecute(); }},
      {acExportMulti, "acExportMulti", "Exportiere Auswahl", nullptr, nullptr, QStyle::SP_ArrowUp,
       &S::exportMulti,
       [](TfmVBMain& w) {
         if (w.exportJobs_) w.exportJobs_->acExportMultiExecute();
         w.alMainUpdate();
       }},
      {acCancelAction, "acCancelAction", "Abbruch", nullptr, nullptr, QStyle::SP_BrowserStop,
       &S::cancelAction,
       [](TfmVBMain& w) {
         // Only raises the session's cancel request. No alMainUpdate follows here, unlike most
         // handlers.
         if (w.session_) w.session_->RequestCancel();
       }},
      {acCreateVespDrive, "acCreateVespDrive", "Vesp Laufwerk erstellen", nullptr, nullptr,
       QStyle::SP_FileDialogNewFolder, &S::createVespDrive,
       [](TfmVBMain& w) {
         if (w.volumeCreation_) w.volumeCreation_->acCreateVespDriveExecute();
         w.alMainUpdate();
       }},
      {acHilfe, "acHilfe", "Hilfe", nullptr, "F1", QStyle::SP_DialogHelpButton, &S::help,
       [](TfmVBMain& w) { w.ShowHelp(0); }},
      {acSendFeedback, "acSendFeedback", "Feedback senden", nullptr, nullptr,
       QStyle::SP_MessageBoxInformation, nullptr,
       [](TfmVBMain& w) { w.openAddress(QUrl(w.FFeedbackUrl)); }},
      // The portable copies follow a rule of their own (alMainUpdate).
      {acCreateUSB, "acCreateUSB", "Erstelle USB Version",
       "Erstelle Mobile installationsfreie Version", nullptr, kNoIcon, nullptr,
       [](TfmVBMain& w) {
         // Without portable_ nothing is created; the states are still redrawn.
         if (w.portable_) w.portable_->acCreateUSBExecute();
         w.alMainUpdate();
       }},
      {acCreateU3, "acCreateU3", "U3 Version erstellen", nullptr, nullptr, kNoIcon, nullptr,
       [](TfmVBMain& w) {
         if (w.portable_) w.portable_->acCreateU3Execute();
         w.alMainUpdate();
       }},
      // Its button carries a caption of its own.
      {acCheckForUpdate, "acCheckForUpdate", "CheckForUpdate", "Neue Version verfügbar?", nullptr,
       kNoIcon, nullptr,
       [](TfmVBMain& w) {
         if (w.update_) w.update_->acCheckForUpdateExecute();
         w.alMainUpdate();
       }},
      // Stops only the upload; no button of the window shows it ("Abbruch" of the title
      // area stops the job and the upload).
      {acCancelFTP, "acCancelFTP", "Abbruch", nullptr, nullptr, kNoIcon, nullptr,
       [](TfmVBMain& w) {
         // Reaches only the session's upload cancel, not RequestCancel, so a running job goes on.
         if (w.session_) w.session_->CancelUpload();
       }},
  };
  // Checked at compile time, so a missing, reordered or handler-less record never reaches a
  // running program.
  static_assert(WellFormed(kTable), "one record per action id, in id order, each with a handler");
  return kTable;
}

QAction* TfmVBMain::Action(ActionId id) const {
  // Ids at or past Count yield nullptr rather than an index outside actions_.
  return id < ActionId::Count ? actions_[static_cast<size_t>(id)] : nullptr;
}

QAction* TfmVBMain::Action(const QString& name) const {
  // A linear search by object name with exact comparison. "acPaste" finds the paste action, but
  // "acpaste" falls through to nullptr.
  for (const TActionRecord& record : ActionTable()) {
    if (name == QLatin1String(record.name)) return Action(record.id);
  }
  return nullptr;
}

// Creates one QAction per record, with the window as parent, so the window owns and deletes them.
void TfmVBMain::BuildActions() {
  for (const TActionRecord& record : ActionTable()) {
    // Captions and hints are decoded as UTF-8 because they carry umlauts. Names and shortcuts are
    // read as Latin-1.
    auto* action = new QAction(QString::fromUtf8(record.caption), this);
    action->setObjectName(QString::fromLatin1(record.name));
    if (record.hint) action->setToolTip(QString::fromUtf8(record.hint));
    // The shortcut text ("Ctrl+I", "F1") is parsed into a key sequence. addAction below puts it on
    // the window so the key works there.
    if (record.shortcut) action->setShortcut(QKeySequence(QString::fromLatin1(record.shortcut)));
    if (record.icon != QStyle::SP_CustomBase) action->setIcon(style()->standardIcon(record.icon));
    addAction(action);
    // Stored at the id's index, relying on the order that WellFormed guarantees.
    actions_[static_cast<size_t>(record.id)] = action;
  }
}

// Once everything a handler reaches is built: a window whose start failed runs no command.
void TfmVBMain::BindActionHandlers() {
  for (const TActionRecord& record : ActionTable()) {
    // Action(record.id) must already be filled, so BuildActions has to run first. The handler is
    // captured by copy, and `this` as context ends the connection when the window goes.
    connect(Action(record.id), &QAction::triggered, this,
            [this, handler = record.handler] { handler(*this); });
  }
}

}  // namespace vesp::browser
