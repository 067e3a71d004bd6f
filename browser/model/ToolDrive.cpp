/*
 * Reads and writes the tool-drive settings (a web address and a three-digit password) in a
 * settings document, and opens that address as a read-only volume through the engine. Reading
 * keeps only values that pass their checks, so a missing or invalid one leaves the default of
 * ToolDriveSettings. acLoadToolsExecute asks the user to confirm an Internet connection and closes
 * an open volume first, through closeContainer when it is set and the session's unmount otherwise.
 * It then waits for the wipe, decodes the password, opens the address and resets the password
 * bytes. On success it marks the session open and calls opened; on failure it shows one of two
 * messages and clears the container path.
 */
#include "browser/model/ToolDrive.h"

#include "browser/model/EngineTexts.h"
#include "browser/model/PasswordText.h"
#include "browser/model/Utilities.h"
#include "browser/model/WebAddress.h"

namespace vesp::browser {
namespace {

const QString kAddressAttribute = QStringLiteral("ToolDriveAddress");
const QString kPasswordAttribute = QStringLiteral("ToolDrivePassword");

// True only for exactly three ASCII digits: "123" passes, "12a", "1234" and "١٢٣" do not.
bool IsThreeDigits(const QString& text) {
  if (text.size() != 3) return false;
  for (QChar c : text) {
    if (c < u'0' || c > u'9') return false;
  }
  return true;
}

MessageRequest Box(MessageKind kind, MessageButtons buttons, const QString& text) {
  MessageRequest r;
  r.kind = kind;
  r.buttons = buttons;
  r.text = text;
  return r;
}

}  // namespace

ToolDriveSettings ReadToolDriveSettings(const SettingsDocument& doc) {
  ToolDriveSettings s;
  if (const auto v = doc.Get(kAddressAttribute); v && IsWebAddress(v->trimmed())) {
    s.address = v->trimmed();
  }
  // The password is checked untrimmed, so " 123" fails the size test and the default stays.
  if (const auto v = doc.Get(kPasswordAttribute); v && IsThreeDigits(*v)) s.password = *v;
  return s;
}

void WriteToolDriveSettings(const ToolDriveSettings& settings, SettingsDocument& doc) {
  // Values are written without the checks reading applies; an invalid value written here is
  // dropped at the next read.
  doc.Set(kAddressAttribute, settings.address);
  doc.Set(kPasswordAttribute, settings.password);
}

TToolDriveLoader::TToolDriveLoader(TBrowserSession& session, TTWLFlatEngine& engine,
                                   IPrompter& prompter)
    : session_(session), engine_(engine), prompter_(prompter) {}

void TToolDriveLoader::acLoadToolsExecute() {
  // Nothing happens, not even the prompt, while the session is busy or uploading.
  if (session_.FBusy || session_.FUploading) return;
  if (prompter_.ShowMessage(Box(MessageKind::Information, MessageButtons::OkCancel,
                                QStringLiteral("Stellen Sie bitte sicher, dass Verbindung zum "
                                               "Internet besteht!"))) != MessageAnswer::Ok) {
    return;
  }
  if (session_.FVolumeOpen) {
    if (prompter_.ShowMessage(Box(MessageKind::Confirmation, MessageButtons::YesNo,
                                  QStringLiteral("Das aktuell geöffnete Laufwerk muss zunächst "
                                                 "geschlossen werden!\r\nMöchten Sie das Laufwerk "
                                                 "schließen"))) != MessageAnswer::Yes) {
      return;
    }
    // closeContainer, when set, replaces the session's own unmount.
    if (closeContainer) closeContainer();
    else session_.acUnmountExecute();
    // The wipe of exported copies runs after a close; opening before it ends would leave
    // the new list empty.
    if (!waitForWipe()) return;
    // A volume still open after the close and the wipe means it was not closed; no second volume
    // is opened over it.
    if (session_.FVolumeOpen) return;
  }
  // Set before the open and left set when the open fails.
  session_.FReadOnly = true;
  // The bytes move into the session field the engine call reads; that field is reset right after
  // the call.
  DecodedPassword password = DecodePasswordText(settings.password);
  session_.FContainerPassword = std::move(password.bytes);
  int32_t error = 0;
  const QByteArray address = settings.address.toUtf8();
  session_.FVolume = engine_.VespOpenUrlA(address.constData(), session_.FContainerPassword.c_str(),
                                          -1, 0, 0, &error);
  // Reset right after the call returns, on success and failure alike, so the password bytes do not
  // outlive the open.
  session_.FContainerPassword.Reset();
  if (session_.FVolume == TWL_INVALID_VOLUME) {
    // error is only read when the open failed; a wrong password gets its own error message.
    if (error == TWL_OPEN_WRONG_PASSWORD) {
      prompter_.ShowMessage(Box(MessageKind::Error, MessageButtons::Ok,
                                QStringLiteral("Das angegebene Passwort ist nicht korrekt!")));
    } else {
      MessageRequest failed = Box(
          MessageKind::Warning, MessageButtons::Ok,
          QStringLiteral("Öffnen fehlgeschlagen!\r\nEntweder ist der Zugriff auf die Datei "
                         "blockiert, \r\nder Dateiname (Internetadresse) ist nicht korrekt\r\n"
                         "oder die Datei hat ein nicht unterstütztes Format (z.B. Dateisystem "
                         "NTFS)."));
      // Only this warning carries a caption and is shown without an owner window.
      failed.caption = QStringLiteral("Tarnwillow Vesp Zuvo");
      failed.withoutOwner = true;
      prompter_.ShowMessage(failed);
    }
    // On failure the path and the status both go back to empty.
    session_.FContainerPath.clear();
    session_.ShowVolumeStatus(QString());
    return;
  }
  // Order matters: the session state, path, status label and folder tree are all set before opened
  // is called, so it sees the finished state.
  session_.FVolumeOpen = true;
  session_.FContainerPath = settings.address;
  session_.statusLabelHtml = OpenedStatusHtml(true, true);
  session_.ResetFolderTree(false);
  session_.ShowVolumeStatus(session_.FContainerPath);
  opened();
}

}  // namespace vesp::browser
