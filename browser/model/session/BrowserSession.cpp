#include "browser/model/session/BrowserSession.h"

#include "browser/model/network/FtpUpload.h"
#include "browser/model/session/FolderView.h"

#include "browser/model/base/LocalFiles.h"
#include "browser/model/base/PasswordText.h"
#include "browser/model/base/Texts.h"
#include "browser/model/base/VolumePath.h"
#include "browser/model/engines/EngineDates.h"
#include "browser/model/engines/EngineTexts.h"
#include "browser/model/network/WebAddress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace vesp::browser {
namespace {

const QString kMainCaption = QStringLiteral("Tarnwillow Vesp Zuvo");

const QString kWrongPassword = QStringLiteral("Das angegebene Passwort ist nicht korrekt!");
const QString kTooLarge = QStringLiteral(
    "Das Vesp Laufwerk ist zu groß! Es darf maximal 4 GB groß sein und muss als FAT32 "
    "Laufwerk formatiert sein.");
const QString kReadOnlyFile = QStringLiteral(
    "Das Tarnwillow Vesp Laufwerk kann nur lesend geöffnet werden!\r\n\r\nSoll das Laufwerk "
    "dennoch geladen werden?");
const QString kReadOnlyKey = QStringLiteral(
    "Sie können das Laufwerk mit diesem Passwort nur lesend öffnen!\r\n\r\nMöchten Sie das "
    "Laufwerk schreibgeschützt öffnen?");
const QString kOpenFailed = QStringLiteral(
    "Öffnen fehlgeschlagen!\r\nEntweder ist der Zugriff auf die Datei blockiert, \r\nder "
    "Dateiname (Internetadresse) ist nicht korrekt\r\noder die Datei hat ein nicht "
    "unterstütztes Format (z.B. Dateisystem NTFS).");

}  // namespace

QString OpenedStatusHtml(bool web, bool readOnly) {
  return QStringLiteral(
             "<B><FONT color=\"#0000FF\">%1</FONT> <FONT color=\"#008000\" >%2</FONT></B><br>"
             "<FONT color=\"#FF0000\">%3</Font>")
      .arg(web ? QStringLiteral("WEB") : QStringLiteral("Lokales"),
           QStringLiteral("Laufwerk geöffnet"),
           (web || readOnly) ? QStringLiteral("schreibgeschützt") : QString());
}

void ShowOpenFailure(IPrompter& prompter, int32_t error) {
  if (error == TWL_OPEN_WRONG_PASSWORD) {
    prompter.ShowMessage(MakeMessage(MessageKind::Error, MessageButtons::Ok, kWrongPassword));
    return;
  }
  MessageRequest failed = MakeMessage(MessageKind::Warning, MessageButtons::Ok, kOpenFailed);
  failed.caption = kMainCaption;
  failed.withoutOwner = true;
  prompter.ShowMessage(failed);
}

QString NoContainerStatusHtml() {
  return QStringLiteral("<FONT color=\"#FF0000\"><B>%1</B></FONT>")
      .arg(QStringLiteral("Kein Laufwerk geöffnet"));
}

TBrowserSession::TBrowserSession(TTWLFlatEngine& engine, IPrompter& prompter, LogBook& log)
    : engine_(engine),
      prompter_(prompter),
      log_(log),
      view_(std::make_unique<TFolderView>(*this, engine, prompter)) {
  status_.labelHtml = NoContainerStatusHtml();
  status_.action = QStringLiteral("<b>Aktion:</b>");
}

TBrowserSession::~TBrowserSession() {
  if (state_.volume != TWL_INVALID_VOLUME && engine_.VespClose) engine_.VespClose(state_.volume);
  FContainerPassword.Reset();
}

void TBrowserSession::acOpenLocalExecute() {
  state_.localSource = true;
  OpenContainer(true, false);
}

void TBrowserSession::acOpenLocalReadOnlyExecute() {
  state_.localSource = true;
  OpenContainer(true, true);
}

void TBrowserSession::acOpenInternetExecute() {
  state_.localSource = false;
  OpenContainer(false, true);
}

int TBrowserSession::IsReadOnlyFile(const QString& path) {
  if (path.isEmpty()) return -1;
  const QByteArray native = QFile::encodeName(path);
  struct stat st {};
  if (::stat(native.constData(), &st) != 0) return -1;
  // A file on its way to the FTP server is not changed under the upload.
  if (IsFileBeingUploaded(native.toStdString())) return 1;
  // The read-only attribute: no write permission bit at all, or none for this user.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return 1;
  return ::access(native.constData(), W_OK) == 0 ? 0 : 1;
}

bool TBrowserSession::ChooseContainerSource(bool local) {
  if (local) {
    const auto chosen = prompter_.ChooseOpenFile(
        QStringLiteral("Vesp Laufwerk auswählen"),
        QStringLiteral("Vesp Laufwerk (*.twly;twl)|*.twly;*.twl|Alle Dateien (*.*)|*.*"));
    if (!chosen) return false;
    state_.containerPath = *chosen;
    return true;
  }
  const auto answer =
      prompter_.InputText(QStringLiteral("URL für Vesp Laufwerk eingeben"),
                          QStringLiteral("Internetadresse"), QStringLiteral("http://"));
  if (!answer) return false;
  QString address = *answer;
  if (address.compare(QStringLiteral("http://"), Qt::CaseInsensitive) == 0) return false;
  if (address.trimmed().isEmpty()) return false;
  if (!shareHostFragment.isEmpty() && address.contains(shareHostFragment, Qt::CaseInsensitive)) {
    address.replace(QStringLiteral("?dl=0"), QStringLiteral("?raw=1"), Qt::CaseSensitive);
  }
  address.replace(QLatin1Char('\\'), QLatin1Char('/'));
  state_.containerPath = address;
  return true;
}

bool TBrowserSession::CheckContainerSize() const {
  const int64_t size = GetFileSizeOf(state_.containerPath);
  if (size < 0 || !QFileInfo(state_.containerPath).isFile()) return false;
  return static_cast<uint64_t>(size) <= kMaxContainerBytes;
}

bool TBrowserSession::AskContainerPassword(const QString& hintHtml) {
  FKeyFileUsed = false;
  PasswordRequest request;
  request.hintHtml = hintHtml;
  request.keyFileFolder = keyFileFolder();
  request.keyFileButtonEnabled = true;
  PasswordAnswer answer = prompter_.AskPassword(request);
  if (!answer.accepted) {
    WipeQString(answer.typedText);
    return false;
  }
  if (answer.keyFileUsed) {
    FKeyFileUsed = true;
    FContainerPassword = std::move(answer.keyText);
    WipeQString(answer.typedText);
    const std::string_view key(FContainerPassword.c_str(), FContainerPassword.size());
    return !key.empty() && !key.starts_with("###");
  }
  DecodedPassword decoded = DecodePasswordText(answer.typedText);
  WipeQString(answer.typedText);
  if (!decoded.ok) {
    prompter_.ShowMessage(MakeMessage(MessageKind::Error, MessageButtons::Ok,
                                      RefusedPasswordCharacterText(decoded.refusedPosition)));
    return false;
  }
  FContainerPassword = std::move(decoded.bytes);
  return !FContainerPassword.empty();
}

void TBrowserSession::OpenContainer(bool local, bool readOnly) {
  if (!ChooseContainerSource(local)) return;
  if (local && !CheckContainerSize()) {
    // A file that vanished after the dialog ends the open silently.
    if (QFileInfo(state_.containerPath).isFile()) {
      prompter_.ShowMessage(MakeMessage(MessageKind::Error, MessageButtons::Ok, kTooLarge));
    }
    return;
  }
  bool passwordGiven = false;
  // The password lives only as long as this open: wiped on every way out.
  struct PasswordWiper {
    SecretBytes& password;
    ~PasswordWiper() { password.Reset(); }
  } wiper{FContainerPassword};

  for (int attempt = 0; attempt < 3; ++attempt) {  // one read-only retry is all that can come
    if (state_.volume != TWL_INVALID_VOLUME) {
      engine_.VespClose(state_.volume);
      state_.volume = TWL_INVALID_VOLUME;
      state_.volumeOpen = false;
    }
    const QString path = state_.containerPath;
    if (IsReadOnlyFile(path) > 0) {
      const MessageAnswer a = prompter_.ShowMessage(
          MakeMessage(MessageKind::Confirmation, MessageButtons::YesNo, kReadOnlyFile));
      if (a != MessageAnswer::Yes) return;
      readOnly = true;
    }
    if (!passwordGiven) {
      const QString hint =
          QStringLiteral("Passwort für: %1").arg(HtmlEscape(FileNamePart(RemoveUserInfo(path))));
      if (!AskContainerPassword(hint)) return;
      passwordGiven = true;
    }
    int32_t error = 0;
    const QByteArray nativePath = QFile::encodeName(path);
    if (local) {
      state_.volume = engine_.VespOpenA(nativePath.constData(), FContainerPassword.c_str(),
                                        readOnly ? -1 : 0, 0, 0, &error);
      state_.readOnly = readOnly;
    } else {
      state_.readOnly = true;
      const QByteArray address = path.toUtf8();
      state_.volume =
          engine_.VespOpenUrlA(address.constData(), FContainerPassword.c_str(), -1, 0, 0, &error);
    }
    if (state_.volume != TWL_INVALID_VOLUME) {
      // A container shorter than the file system it holds opens with its last error set;
      // opened for writing, a write could land where the container has no room. It is
      // opened again, read-only, before anything else touches it.
      const bool damaged = engine_.TWLGetLastError(state_.volume) == TWL_ERROR_DISK_IO;
      if (damaged && !state_.readOnly) {
        engine_.VespClose(state_.volume);
        state_.volume =
            engine_.VespOpenA(nativePath.constData(), FContainerPassword.c_str(), -1, 0, 0, &error);
        state_.readOnly = true;
        if (state_.volume == TWL_INVALID_VOLUME) {
          ShowOpenFailure(prompter_, error);
          OpenFailed();
          return;
        }
      }
      AfterOpen(path, !local, damaged);
      if (damaged) {
        prompter_.ShowMessage(
            MakeMessage(MessageKind::Warning, MessageButtons::Ok,
                        DamagedContainerText(FileNamePart(RemoveUserInfo(path)))));
      }
      return;
    }
    if (error == TWL_OPEN_READ_ONLY_KEY && !readOnly) {
      const MessageAnswer a = prompter_.ShowMessage(
          MakeMessage(MessageKind::Confirmation, MessageButtons::YesNo, kReadOnlyKey));
      if (a != MessageAnswer::Yes) return;
      readOnly = true;
      continue;
    }
    ShowOpenFailure(prompter_, error);
    OpenFailed();
    return;
  }
}

void TBrowserSession::OpenFailed() {
  state_.containerPath.clear();
  ShowVolumeStatus(QString());
}

QString DamagedContainerText(const QString& name) {
  return QStringLiteral(
             "Das Vesp Laufwerk %1 ist beschädigt: die Datei ist kürzer als das Dateisystem, "
             "das sie enthält.\r\nDas Laufwerk wird nur lesend geöffnet; es wird nichts "
             "hineingeschrieben.")
      .arg(name);
}

void TBrowserSession::AfterOpen(const QString& path, bool web, bool damaged) {
  TOpenedVolume opened;
  opened.handle = state_.volume;
  opened.path = path;
  opened.readOnly = state_.readOnly;
  opened.web = web;
  opened.keyFileUsed = FKeyFileUsed;
  opened.localSource = state_.localSource;
  AttachVolume(opened);
  // A volume whose container holds less than its file system claims opens with its last
  // error already set: said once here, in the browser's own words before the engine's,
  // while the rest of it is served.
  int32_t code = engine_.TWLGetLastError(state_.volume);
  if (damaged && code == TWL_ERROR_NONE) code = TWL_ERROR_DISK_IO;  // as the first open said
  if (code != TWL_ERROR_NONE) {
    QString line = RawEngineErrorText(code);
    if (damaged) {
      line = HtmlEscape(DamagedContainerText(FileNamePart(RemoveUserInfo(path))))
                 .replace(QStringLiteral("\r\n"), QStringLiteral(" ")) +
             QStringLiteral(" (") + line + QLatin1Char(')');
    }
    log_.LogEntry(QStringLiteral("Fehler"), line, kLogRed);
  }
  Changed();  // the line shows at once
}

void TBrowserSession::AttachVolume(const TOpenedVolume& opened) {
  state_.volume = opened.handle;
  state_.volumeOpen = true;
  state_.readOnly = opened.readOnly || opened.web;
  FKeyFileUsed = opened.keyFileUsed;
  state_.localSource = opened.localSource;
  ++state_.openSerial;
  state_.containerPath = opened.path;
  status_.labelHtml = OpenedStatusHtml(opened.web, state_.readOnly);
  ResetFolderTree(false);
  ShowVolumeStatus(opened.path);
}

void TBrowserSession::ShowVolumeStatus(const QString& path) {
  // Credentials in a web address are for the engine only, never shown.
  status_.containerName = HtmlEscape(FileNamePart(RemoveUserInfo(path)));
  if (state_.volumeOpen) {
    RefreshFreeSpace();
  } else {
    status_.freeSpace.clear();
  }
  ClearJobDisplay();
  Changed();
}

void TBrowserSession::RefreshFreeSpace() {
  status_.freeSpace =
      QStringLiteral("<b>Frei:</b> %1")
          .arg(FormatByteSize(false, true,
                              static_cast<int64_t>(engine_.TWLGetVolumeFreeSpace(state_.volume))));
}

void TBrowserSession::ClearJobDisplay() {
  status_.action.clear();
  status_.detail.clear();
  status_.progressPosition = 0;
  status_.progressTextShown = false;
}

void TBrowserSession::BeginJob() {
  state_.cancelJob = false;
  state_.busy = true;
  status_.progressPosition = 0;
  status_.progressTextShown = true;
}

void TBrowserSession::EndJob() {
  ClearJobDisplay();
  state_.busy = false;
  state_.cancelJob = false;
}

void TBrowserSession::SetBrowseLocation(const QString& path, const QString& mask, bool search,
                                        bool recursive) {
  state_.currentPath = path;
  state_.mask = mask;
  state_.recursive = recursive;
  state_.searchMode = search;
}

void TBrowserSession::EntryMoved(const QString& oldPath, const QString& newPath) {
  state_.currentPath = RebasePath(state_.currentPath, oldPath, newPath);
}

QString TBrowserSession::GetVolumeLabelText() const {
  char label[16] = {};
  if (state_.volume != TWL_INVALID_VOLUME) engine_.TWLGetVolumeLabelA(state_.volume, label);
  label[sizeof label - 1] = 0;
  const QString text = QString::fromUtf8(label).trimmed();
  return text.isEmpty() ? QStringLiteral("-= Vesp Image =-") : text;
}

void TBrowserSession::ResetFolderTree(bool empty) {
  view_->ResetFolderTree(empty);
  Changed();
}

void TBrowserSession::FillFileList() { view_->FillFileList(); }

void TBrowserSession::ClearVolumeLists() {
  view_->ClearVolumeLists();
  if (volumeListsCleared) volumeListsCleared();
  Changed();
}

void TBrowserSession::acUnmountExecute() {
  if (beforeClose && state_.volumeOpen && !state_.busy && !beforeClose()) {
    Changed();
    return;
  }
  state_.wipeDone = false;
  const TriChoice wipe = wipeSetting();
  lockTree();
  try {
    if (state_.volume != TWL_INVALID_VOLUME) {
      engine_.VespClose(state_.volume);
      state_.volumeOpen = false;
      state_.volume = TWL_INVALID_VOLUME;
    }
    bool wipeStarted = false;
    if (wipe != TriChoice::Never && startWipeJob) wipeStarted = startWipeJob();
    // A wipe that could not start must not keep the window waiting for it.
    if (wipe != TriChoice::Never && !wipeStarted) state_.wipeDone = true;
    ResetFolderTree(true);
    ShowVolumeStatus(QString());
    ClearVolumeLists();
    state_.containerPath.clear();
    status_.labelHtml = NoContainerStatusHtml();
    state_.localSource = true;
  } catch (...) {
    state_.wipeDone = true;
  }
  unlockTree();
  if (wipe == TriChoice::Never) state_.wipeDone = true;
  Changed();
}

}  // namespace vesp::browser
