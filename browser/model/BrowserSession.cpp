/*
 * Holds the state of one opened container for the main window: the engine's volume handle, the
 * chosen path, read-only and open flags, and the texts and list items the window draws. Opening
 * picks a local file or a web address, checks size and write access, asks the password once, calls
 * the engine, and on success resets the folder tree and lists the root. Unmounting closes the
 * volume and may start a wipe job. Every visible change ends with Changed().
 */
#include "browser/model/BrowserSession.h"

#include "browser/model/FtpUpload.h"

#include "browser/model/EngineDates.h"
#include "browser/model/EngineTexts.h"
#include "browser/model/PasswordText.h"
#include "browser/model/Utilities.h"
#include "browser/model/WebAddress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace vesp::browser {
namespace {

// Used only as the caption of the open-failed warning.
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

// Caption and withoutOwner keep their defaults; callers set them where needed.
MessageRequest Box(MessageKind kind, MessageButtons buttons, const QString& text) {
  MessageRequest r;
  r.kind = kind;
  r.buttons = buttons;
  r.text = text;
  return r;
}

// The record is packed: its UTF-16 fields sit at odd offsets, so they are copied out
// unit by unit instead of being read in place.
QString FromEngineText(const void* field, size_t capacity) {
  const auto* bytes = static_cast<const unsigned char*>(field);
  QString text;
  for (size_t i = 0; i < capacity; ++i) {
    char16_t unit = 0;
    // Stops at the first zero unit or after capacity units; capacity counts UTF-16 units, not
    // bytes.
    std::memcpy(&unit, bytes + i * sizeof unit, sizeof unit);
    if (unit == 0) break;
    text.append(QChar(unit));
  }
  return text;
}

}  // namespace

// A web drive always shows "schreibgeschützt", since web opens are always read-only.
QString OpenedStatusHtml(bool web, bool readOnly) {
  return QStringLiteral(
             "<B><FONT color=\"#0000FF\">%1</FONT> <FONT color=\"#008000\" >%2</FONT></B><br>"
             "<FONT color=\"#FF0000\">%3</Font>")
      .arg(web ? QStringLiteral("WEB") : QStringLiteral("Lokales"),
           QStringLiteral("Laufwerk geöffnet"),
           (web || readOnly) ? QStringLiteral("schreibgeschützt") : QString());
}

QString WrongPasswordText() { return kWrongPassword; }
QString OpenFailedText() { return kOpenFailed; }

QString NoContainerStatusHtml() {
  return QStringLiteral("<FONT color=\"#FF0000\"><B>%1</B></FONT>")
      .arg(QStringLiteral("Kein Laufwerk geöffnet"));
}

TBrowserSession::TBrowserSession(TTWLFlatEngine& engine, IPrompter& prompter, LogBook& log)
    : engine_(engine), prompter_(prompter), log_(log) {
  statusLabelHtml = NoContainerStatusHtml();
  statusPanels[2] = QStringLiteral("<b>Aktion:</b>");
}

TBrowserSession::~TBrowserSession() {
  // The handle is closed only when it is valid and the engine provides VespClose.
  if (FVolume != TWL_INVALID_VOLUME && engine_.VespClose) engine_.VespClose(FVolume);
  FContainerPassword.Reset();
}

void TBrowserSession::acOpenLocalExecute() {
  LocalSource = true;
  OpenContainer(true, false);
}

void TBrowserSession::acOpenLocalReadOnlyExecute() {
  LocalSource = true;
  OpenContainer(true, true);
}

void TBrowserSession::acOpenInternetExecute() {
  LocalSource = false;
  // Internet drives are always opened read-only.
  OpenContainer(false, true);
}

int TBrowserSession::IsReadOnlyFile(const QString& path) {
  // -1 for an empty path or a failed stat. OpenContainer acts only on results above zero, so -1
  // counts as writable there.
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
    FContainerPath = *chosen;
    return true;
  }
  const auto answer = prompter_.InputText(QStringLiteral("URL für Vesp Laufwerk eingeben"),
                                          QStringLiteral("Internetadresse"),
                                          QStringLiteral("http://"));
  if (!answer) return false;
  QString address = *answer;
  if (address.compare(QStringLiteral("http://"), Qt::CaseInsensitive) == 0) return false;
  if (address.trimmed().isEmpty()) return false;
  // Only when a share host fragment is set and found in the address, "?dl=0" becomes "?raw=1";
  // that replacement is case-sensitive.
  if (!shareHostFragment.isEmpty() && address.contains(shareHostFragment, Qt::CaseInsensitive)) {
    address.replace(QStringLiteral("?dl=0"), QStringLiteral("?raw=1"), Qt::CaseSensitive);
  }
  address.replace(QLatin1Char('\\'), QLatin1Char('/'));
  FContainerPath = address;
  return true;
}

bool TBrowserSession::CheckContainerSize() const {
  const int64_t size = GetFileSizeOf(FContainerPath);
  // False for a negative size or a path that is not a regular file, so a vanished file fails here
  // too.
  if (size < 0 || !QFileInfo(FContainerPath).isFile()) return false;
  return static_cast<uint64_t>(size) <= kMaxContainerBytes;
}

bool TBrowserSession::AskContainerPassword(const QString& hintHtml) {
  // Cleared on every call, so a typed password after an earlier key file is not marked as a
  // key-file password.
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
    // A key-file text that is empty or starts with "###" is refused, without a message here.
    return !key.empty() && !key.starts_with("###");
  }
  DecodedPassword decoded = DecodePasswordText(answer.typedText);
  WipeQString(answer.typedText);
  // A character the decoder refuses is reported with its position, and nothing is kept.
  if (!decoded.ok) {
    prompter_.ShowMessage(Box(MessageKind::Error, MessageButtons::Ok,
                              RefusedPasswordCharacterText(decoded.refusedPosition)));
    return false;
  }
  FContainerPassword = std::move(decoded.bytes);
  // An empty decoded password fails silently.
  return !FContainerPassword.empty();
}

void TBrowserSession::OpenContainer(bool local, bool readOnly) {
  if (!ChooseContainerSource(local)) return;
  // The size check applies only to local files; web addresses skip it.
  if (local && !CheckContainerSize()) {
    // A file that vanished after the dialog ends the open silently.
    if (QFileInfo(FContainerPath).isFile()) {
      prompter_.ShowMessage(Box(MessageKind::Error, MessageButtons::Ok, kTooLarge));
    }
    return;
  }
  bool passwordGiven = false;
  // The password lives only as long as this open: wiped on every way out.
  struct PasswordWiper {
    SecretBytes& password;
    ~PasswordWiper() { password.Reset(); }
  } wiper{FContainerPassword};

  for (int attempt = 0; attempt < 3; ++attempt) {   // one read-only retry is all that can come
    // Closes whatever volume is open, including one from before this call, before each attempt.
    if (FVolume != TWL_INVALID_VOLUME) {
      engine_.VespClose(FVolume);
      FVolume = TWL_INVALID_VOLUME;
      FVolumeOpen = false;
    }
    const QString path = FContainerPath;
    // Asked again on each attempt; answering No returns and leaves FContainerPath set.
    if (IsReadOnlyFile(path) > 0) {
      const MessageAnswer a = prompter_.ShowMessage(
          Box(MessageKind::Confirmation, MessageButtons::YesNo, kReadOnlyFile));
      if (a != MessageAnswer::Yes) return;
      readOnly = true;
    }
    // The password is asked only once; a read-only retry reuses it.
    if (!passwordGiven) {
      const QString hint =
          QStringLiteral("Passwort für: %1").arg(HtmlEscape(FileNamePart(RemoveUserInfo(path))));
      if (!AskContainerPassword(hint)) return;
      passwordGiven = true;
    }
    int32_t error = 0;
    const QByteArray nativePath = QFile::encodeName(path);
    if (local) {
      // The read-only flag goes to the engine as -1, read-write as 0.
      FVolume = engine_.VespOpenA(nativePath.constData(), FContainerPassword.c_str(),
                                  readOnly ? -1 : 0, 0, 0, &error);
      FReadOnly = readOnly;
    } else {
      FReadOnly = true;
      const QByteArray address = path.toUtf8();
      FVolume = engine_.VespOpenUrlA(address.constData(), FContainerPassword.c_str(), -1, 0, 0,
                                     &error);
    }
    if (FVolume != TWL_INVALID_VOLUME) {
      AfterOpen(path, !local);
      return;
    }
    // A wrong password clears the path through OpenFailed; there is no new prompt here.
    if (error == TWL_OPEN_WRONG_PASSWORD) {
      prompter_.ShowMessage(Box(MessageKind::Error, MessageButtons::Ok, kWrongPassword));
      OpenFailed();
      return;
    }
    // Reachable only while readOnly is false, and it sets readOnly, so the read-only-key retry can
    // happen at most once.
    if (error == TWL_OPEN_READ_ONLY_KEY && !readOnly) {
      const MessageAnswer a = prompter_.ShowMessage(
          Box(MessageKind::Confirmation, MessageButtons::YesNo, kReadOnlyKey));
      if (a != MessageAnswer::Yes) return;
      readOnly = true;
      continue;
    }
    // Any other error shows the warning without an owner window under the main caption, then
    // clears the path.
    MessageRequest failed = Box(MessageKind::Warning, MessageButtons::Ok, kOpenFailed);
    failed.caption = kMainCaption;
    failed.withoutOwner = true;
    prompter_.ShowMessage(failed);
    OpenFailed();
    return;
  }
}

void TBrowserSession::OpenFailed() {
  FContainerPath.clear();
  ShowVolumeStatus(QString());
}

void TBrowserSession::AfterOpen(const QString& path, bool web) {
  FVolumeOpen = true;
  // Counts each successful open.
  ++FOpenSerial;
  FContainerPath = path;
  statusLabelHtml = OpenedStatusHtml(web, FReadOnly);
  ResetFolderTree(false);
  ShowVolumeStatus(path);
}

void TBrowserSession::ShowVolumeStatus(const QString& path) {
  // Credentials in a web address are for the engine only, never shown.
  statusPanels[0] = HtmlEscape(FileNamePart(RemoveUserInfo(path)));
  // Free space is shown only while a volume is open; panels 2 and 4 and the progress display are
  // reset.
  statusPanels[1] = FVolumeOpen ? QStringLiteral("<b>Frei:</b> %1")
                                      .arg(FormatByteSize(false, true,
                                                          static_cast<int64_t>(
                                                              engine_.TWLGetVolumeFreeSpace(FVolume))))
                                : QString();
  statusPanels[2].clear();
  statusPanels[4].clear();
  progressPosition = 0;
  progressTextShown = false;
  Changed();
}

void TBrowserSession::SetBrowseLocation(const QString& path, const QString& mask, bool search,
                                        bool recursive) {
  FCurrentPath = path;
  FMask = mask;
  FRecursive = recursive;
  FSearchMode = search;
}

QString TBrowserSession::GetVolumeLabelText() const {
  char label[16] = {};
  if (FVolume != TWL_INVALID_VOLUME) engine_.TWLGetVolumeLabelA(FVolume, label);
  // The last byte is forced to zero, so at most 15 characters are read, whatever the engine wrote.
  label[sizeof label - 1] = 0;
  const QString text = QString::fromUtf8(label).trimmed();
  // An empty or all-blank label shows the placeholder text.
  return text.isEmpty() ? QStringLiteral("-= Vesp Image =-") : text;
}

void TBrowserSession::ResetFolderTree(bool empty) {
  // Back to the root with mask "*", not searching and not recursive.
  SetBrowseLocation(QString(), QStringLiteral("*"), false, false);
  treeHasRoots = false;
  rootNodeText.clear();
  rootChildFolders.clear();
  listItems.clear();
  if (!empty) {
    treeHasRoots = true;
    rootNodeText = GetVolumeLabelText();
    FillFileList();   // selecting the root lists it
  }
  Changed();
}

void TBrowserSession::FillFileList() {
  // Does nothing while a volume is closed or while unmounting holds treeLock_.
  if (!FVolumeOpen || treeLock_ > 0) return;
  listItems.clear();
  const QByteArray folder = FCurrentPath.toUtf8();
  TWLFindData* find = engine_.TWLFindFirstA(FVolume, folder.constData());
  // If the first find fails, the list stays cleared and Changed() is not called.
  if (!find) return;
  QStringList childFolders;
  for (int n = 0; find->status == TWL_FIND_ENTRY && n < kMaxListedEntries; ++n) {
    const QString name = FromEngineText(reinterpret_cast<const unsigned char*>(find) + offsetof(TWLFindData, displayName),
                       TWL_FIND_NAME_CHARS);
    // "." is skipped but ".." is kept, so the list can step up a level.
    if (name != QStringLiteral(".")) {
      TFatItem item;
      item.folder = FromEngineText(
          reinterpret_cast<const unsigned char*>(find) + offsetof(TWLFindData, folder),
          TWL_FIND_NAME_CHARS);
      item.name = name;
      item.isFolder = (find->attributes & TWL_ATTR_FOLDER) != 0;
      item.size = find->fileSize;
      item.attributes = find->attributes;
      item.lastWrite = find->lastWrite;
      item.date = EngineDateToDateTime(find->created);
      const NameSplit split = SplitNameExt(name);
      if (item.isFolder || name == QStringLiteral("..")) {
        item.caption = name;
      } else if (split.base.isEmpty()) {
        item.caption = name;
      } else {
        item.caption = split.base;
        item.extension = split.extension.toLower();
      }
      // Rounds up to whole KB in 64 bits so adding 1023 cannot wrap: 0 gives 0 KB, 1 and 1024 give
      // 1 KB, 1025 gives 2 KB.
      item.sizeText = item.isFolder ? QString()
                                    : QString::number((uint64_t{item.size} + 1023) / 1024) +
                                          QStringLiteral(" KB");
      // The type column shows the extension as named, while item.extension is lower-cased.
      item.typeText = item.isFolder ? QStringLiteral("Verzeichnis")
                                    : (split.base.isEmpty() || split.extension.isEmpty()
                                           ? QStringLiteral("Datei")
                                           : split.extension);
      item.dateText = FormatEngineDateTime(find->lastWrite);
      // Child folders are gathered only when listing the root, and ".." is left out.
      if (item.isFolder && name != QStringLiteral("..") && FCurrentPath.isEmpty()) {
        childFolders << name;
      }
      listItems.push_back(std::move(item));
    }
    engine_.TWLFindNext(find);
  }
  // The find handle is closed also when kMaxListedEntries cut the listing short.
  engine_.TWLFindClose(find);
  // Folders come before files and then names in case-insensitive order; the stable sort keeps the
  // engine's order for equal names.
  std::stable_sort(listItems.begin(), listItems.end(), [](const TFatItem& a, const TFatItem& b) {
    if (a.isFolder != b.isFolder) return a.isFolder;
    return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
  });
  if (FCurrentPath.isEmpty()) {
    childFolders.sort(Qt::CaseInsensitive);
    rootChildFolders = childFolders;
  }
  statusPanels[1] = QStringLiteral("<b>Frei:</b> %1")
                        .arg(FormatByteSize(false, true,
                                            static_cast<int64_t>(
                                                engine_.TWLGetVolumeFreeSpace(FVolume))));
  Changed();
}

void TBrowserSession::ClearVolumeLists() {
  listItems.clear();
  if (volumeListsCleared) volumeListsCleared();
  Changed();
}

void TBrowserSession::acUnmountExecute() {
  // The callback runs only for an open volume and not while busy.
  if (beforeClose && FVolumeOpen && !FBusy) beforeClose();
  FWipeDone = false;
  // Raised for the whole close, so no list is filled while the volume goes away.
  ++treeLock_;
  const TriChoice wipe = wipeSetting();
  try {
    if (FVolume != TWL_INVALID_VOLUME) {
      engine_.VespClose(FVolume);
      FVolumeOpen = false;
      FVolume = TWL_INVALID_VOLUME;
    }
    bool wipeStarted = false;
    // FWipeDone stays false only when a wipe job started and no exception followed.
    if (wipe != TriChoice::Never && startWipeJob) wipeStarted = startWipeJob();
    // A wipe that could not start must not keep the window waiting for it.
    if (wipe != TriChoice::Never && !wipeStarted) FWipeDone = true;
    ResetFolderTree(true);
    ShowVolumeStatus(QString());
    ClearVolumeLists();
    FContainerPath.clear();
    statusLabelHtml = NoContainerStatusHtml();
    LocalSource = true;
  } catch (...) {
    // An exception anywhere in the close still lets the window stop waiting for a wipe.
    FWipeDone = true;
  }
  --treeLock_;
  if (wipe == TriChoice::Never) FWipeDone = true;
  Changed();
}

}  // namespace vesp::browser
