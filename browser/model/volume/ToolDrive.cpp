/*
 * Reads and writes the tool drive's address and password settings, and loads that drive as a
 * read-only web volume. Reading keeps a stored value only when it passes its check; otherwise the
 * struct's default stays. The load command requires an idle session and the user's confirmation of
 * a connection. If a volume is open, it asks to close it, closes it, and hands the open to
 * waitForWipe. OpenToolDrive attaches the result to the session and calls opened.
 */
#include "browser/model/volume/ToolDrive.h"

#include "browser/model/engines/EngineTexts.h"
#include "browser/model/network/WebAddress.h"
#include "browser/model/session/Utilities.h"
#include "browser/model/volume/PasswordText.h"

namespace vesp::browser {
namespace {

const QString kAddressAttribute = QStringLiteral("ToolDriveAddress");
const QString kPasswordAttribute = QStringLiteral("ToolDrivePassword");

// True only for exactly three characters, each between '0' and '9'. "042" passes, while "42",
// "4a2" and any non-ASCII digit fail.
bool IsThreeDigits(const QString& text) {
  if (text.size() != 3) return false;
  for (QChar c : text) {
    if (c < u'0' || c > u'9') return false;
  }
  return true;
}

}  // namespace

ToolDriveSettings ReadToolDriveSettings(const SettingsDocument& doc) {
  ToolDriveSettings s;
  // The trimmed form is both checked and stored, so spaces around the address are dropped. A
  // missing attribute or a value that is no web address leaves the default.
  if (const auto v = doc.Get(kAddressAttribute); v && IsWebAddress(v->trimmed())) {
    s.address = v->trimmed();
  }
  // The password is checked untrimmed: a value with a surrounding space has four characters and
  // keeps the default.
  if (const auto v = doc.Get(kPasswordAttribute); v && IsThreeDigits(*v)) s.password = *v;
  return s;
}

// Both fields are written unchecked; a value that the reader would reject turns back into its
// default on the next read.
void WriteToolDriveSettings(const ToolDriveSettings& settings, SettingsDocument& doc) {
  doc.Set(kAddressAttribute, settings.address);
  doc.Set(kPasswordAttribute, settings.password);
}

TToolDriveLoader::TToolDriveLoader(TBrowserSession& session, TTWLFlatEngine& engine,
                                   IPrompter& prompter)
    : session_(session), engine_(engine), prompter_(prompter) {}

void TToolDriveLoader::acLoadToolsExecute() {
  // While a job or an upload runs, the command does nothing and shows no message.
  if (session_.State().busy || session_.State().uploading) return;
  if (prompter_.ShowMessage(
          MakeMessage(MessageKind::Information, MessageButtons::OkCancel,
                      QStringLiteral("Stellen Sie bitte sicher, dass Verbindung zum "
                                     "Internet besteht!"))) != MessageAnswer::Ok) {
    return;
  }
  // With nothing open there is no close and no wipe to wait for, so the drive opens at once.
  if (!session_.State().volumeOpen) {
    OpenToolDrive();
    return;
  }
  if (prompter_.ShowMessage(
          MakeMessage(MessageKind::Confirmation, MessageButtons::YesNo,
                      QStringLiteral("Das aktuell geöffnete Laufwerk muss zunächst "
                                     "geschlossen werden!\r\nMöchten Sie das Laufwerk "
                                     "schließen"))) != MessageAnswer::Yes) {
    return;
  }
  // The window's close command is preferred when set; otherwise the session's own unmount is used.
  if (closeContainer)
    closeContainer();
  else
    session_.acUnmountExecute();
  if (session_.State().volumeOpen) return;  // the user stopped the close
  // The wipe of exported copies runs after a close; opening before it ends would leave
  // the new list empty. The open goes on when the wipe has ended.
  waitForWipe([this](bool finished) {
    // The open state is checked again because another volume may have been opened during the wait.
    // A wipe that did not end in time drops the open without a message.
    if (finished && !session_.State().volumeOpen) OpenToolDrive();
  });
}

void TToolDriveLoader::OpenToolDrive() {
  DecodedPassword password = DecodePasswordText(settings.password);
  int32_t error = 0;
  // The byte array must outlive the engine call, since only its data pointer is passed.
  const QByteArray address = settings.address.toUtf8();
  const TWLVolumeHandle volume =
      engine_.VespOpenUrlA(address.constData(), password.bytes.c_str(), -1, 0, 0, &error);
  // Wiped before the result is checked, so the decoded bytes do not outlive the call on either
  // path.
  password.bytes.Wipe();
  if (volume == TWL_INVALID_VOLUME) {
    ShowOpenFailure(prompter_, error);
    session_.OpenFailed();
    return;
  }
  TOpenedVolume drive;
  drive.handle = volume;
  drive.path = settings.address;
  // A web drive is always attached read-only; the local-source flag is carried over from the
  // current session state.
  drive.readOnly = true;
  drive.web = true;
  drive.localSource = session_.State().localSource;
  session_.AttachVolume(drive);
  opened();
}

}  // namespace vesp::browser
