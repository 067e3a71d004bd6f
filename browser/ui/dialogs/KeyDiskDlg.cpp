/*
 * Runs the key-file dialog: once shown, it opens a file chooser at once and judges the chosen
 * file's kind by its size alone. Plain files are decoded directly, while encrypted ones are
 * decoded only after the prompter asks for their password. LoadKeyFile decodes with the dialog's
 * hash and cipher at the time `now` gives, fills the validity fields and checksum, and keeps the
 * key text. A one-second timer, started after the first open finishes, then rejects, reports an
 * invalid key, or hands the key over and accepts; Button1 does the same by hand.
 * ReadKeyFileForPrompt runs the whole dialog and returns the key text only when it was handed
 * over.
 */
#include "browser/ui/dialogs/KeyDiskDlg.h"
#include "browser/ui/dialogs/QtGerman.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cstring>

#include "browser/keyfile/KeyFile.h"
#include "browser/model/base/PasswordText.h"

namespace vesp::browser {
namespace {

const QString kNoKeyFile = QStringLiteral("keine Schlüsseldatei");
const QString kUnlimited = QStringLiteral("unbegrenzt");
const QString kInvalid = QStringLiteral("ungültig");

// Uses Qt's own file dialog rather than the platform's and allows only existing files, starting in
// startFolder when one is given. It returns the first selected path, or nullopt when the user
// cancels or nothing is selected.
std::optional<QString> ChooseKeyFile(QWidget* parent, const QString& startFolder) {
  QFileDialog dialog(parent, QStringLiteral("Schlüsseldatei laden"));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  UseProgramSizes(dialog);
  dialog.setDefaultSuffix(QStringLiteral("twk"));
  dialog.setNameFilters(
      {QStringLiteral("Schlüsseldatei (*.twk)"), QStringLiteral("Alle Dateien (*)")});
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Ö&ffnen"));
  dialog.setLabelText(QFileDialog::Reject, QStringLiteral("Abbrechen"));
  if (!startFolder.isEmpty()) dialog.setDirectory(startFolder);
  dialog.selectFile(QStringLiteral("Schlüsseldatei"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().first();
}

// Only the date part of the DOS value is used. tm_year counts from 1900 and tm_mon from 0, which
// is why both are shifted before QDate is built.
QString ShortDate(uint32_t dosDateTime) {
  const std::tm t = keyfile::TmOfDosDateTime(dosDateTime);
  const QDate date(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return QLocale(QLocale::German, QLocale::Germany).toString(date, QLocale::ShortFormat);
}

}  // namespace

TfmKeyDisk::TfmKeyDisk(IPrompter& prompter, QWidget* parent)
    : QDialog(parent), prompter_(prompter) {
  setObjectName(QStringLiteral("fmKeyDisk"));
  setWindowTitle(QStringLiteral("Schlüsseldatei"));
  setModal(true);
  // Both defaults can be replaced after construction, because the dialog only calls them later,
  // from btnKeyDiskClick and LoadKeyFile.
  chooseFile = ChooseKeyFile;
  now = [] { return keyfile::DosDateTimeNow(); };
  // The cipher mode must be set before any LoadKeyFile call, since keyCipher is passed into every
  // decode.
  keyCipher.SetMode(keyfile::TCipherMode::cmCTS);  // the key files' mode

  auto* layout = new QVBoxLayout(this);
  FlatButton1 = new QPushButton(QStringLiteral("Schlüsseldatei Öffnen"), this);
  FlatButton1->setObjectName(QStringLiteral("FlatButton1"));
  FlatButton1->setToolTip(QStringLiteral("Der Dialog zur Auswahl einer KeyDisk wird gestartet"));
  FlatButton1->setStatusTip(QStringLiteral("Auswahldialog für KeyDisk"));
  layout->addWidget(FlatButton1);

  auto* form = new QFormLayout;
  stKeyFile = new QLabel(kNoKeyFile, this);
  stKeyFile->setObjectName(QStringLiteral("stKeyFile"));
  stKeyFile->setTextFormat(Qt::PlainText);
  form->addRow(QStringLiteral("Schlüsseldatei:"), stKeyFile);
  auto* validity = new QHBoxLayout;
  evon = new QLineEdit(this);
  evon->setObjectName(QStringLiteral("evon"));
  ebis = new QLineEdit(this);
  ebis->setObjectName(QStringLiteral("ebis"));
  for (QLineEdit* e : {evon, ebis}) e->setReadOnly(true);
  validity->addWidget(new QLabel(QStringLiteral("von:"), this));
  validity->addWidget(evon);
  validity->addWidget(new QLabel(QStringLiteral("bis:"), this));
  validity->addWidget(ebis);
  form->addRow(QStringLiteral("Gültigkeit:"), validity);
  stHash = new QLabel(this);
  stHash->setObjectName(QStringLiteral("stHash"));
  stHash->setTextFormat(Qt::PlainText);
  stHash->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* hashLabel = new QLabel(QStringLiteral("Prüfsumme:"), this);
  const QString hashHint =
      QStringLiteral("Zeigt eine eindeutige Idendifikationsnummer (Hashwert) ihrer KeyDisk an");
  hashLabel->setToolTip(hashHint);
  stHash->setToolTip(hashHint);
  form->addRow(hashLabel, stHash);
  layout->addLayout(form);

  auto* buttons = new QHBoxLayout;
  Button1 = new QPushButton(QStringLiteral("Übernehmen"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setToolTip(QStringLiteral("Aktuell geladene KeyDisk wird als Schlüssel übernommen"));
  // Button1 stays disabled until btnKeyDiskClick has loaded a key.
  Button1->setEnabled(false);
  Button2 = new QPushButton(QStringLiteral("Abbrechen"), this);
  Button2->setObjectName(QStringLiteral("Button2"));
  Button4 = new QPushButton(QStringLiteral("&Hilfe"), this);
  Button4->setObjectName(QStringLiteral("Button4"));
  // With autoDefault off, focus does not make any of these buttons the default, so Enter does not
  // click the focused one.
  for (QPushButton* b : {FlatButton1, Button1, Button2, Button4}) b->setAutoDefault(false);
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  buttons->addStretch(1);
  buttons->addWidget(Button4);
  layout->addLayout(buttons);

  tmrClose = new QTimer(this);
  // The one-second single-shot is started only from showEvent; its timeout runs tmrCloseTimer,
  // which decides how the dialog ends.
  tmrClose->setInterval(1000);
  tmrClose->setSingleShot(true);
  connect(tmrClose, &QTimer::timeout, this, &TfmKeyDisk::tmrCloseTimer);
  connect(FlatButton1, &QPushButton::clicked, this, &TfmKeyDisk::btnKeyDiskClick);
  connect(Button1, &QPushButton::clicked, this, &TfmKeyDisk::Button1Click);
  // Abbrechen only rejects, so handedOver_ stays false and ReadKeyFileForPrompt returns nothing.
  connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
  connect(Button4, &QPushButton::clicked, this, [this] { showHelp(51222); });
}

TfmKeyDisk::~TfmKeyDisk() = default;

// Hands out a clone, so the dialog keeps its own copy. The result is empty whenever the key is
// invalid or nothing is loaded.
SecretBytes TfmKeyDisk::GetKeyText() const {
  if (keyInvalid || noKeyLoaded) return SecretBytes();
  return keyText_.Clone();
}

void TfmKeyDisk::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The guard means that showing the dialog again does not reopen the chooser.
  if (shownOnce_) return;
  shownOnce_ = true;
  // Opening runs at once once the dialog is up; the timer then accepts or closes.
  QTimer::singleShot(0, this, [this] {
    btnKeyDiskClick();
    tmrClose->start();
  });
}

void TfmKeyDisk::Error(const QString& text) {
  MessageRequest r;
  r.kind = MessageKind::Error;
  r.buttons = MessageButtons::Ok;
  r.text = text;
  prompter_.ShowMessage(r);
}

// On the first open, the chooser starts in keyDiskPath when that is an existing folder; otherwise
// it starts wherever the chooser defaults. After a file has been chosen once, it starts at the
// file system root. A cancel leaves firstOpen_ unchanged, so the next open tries keyDiskPath
// again.
void TfmKeyDisk::btnKeyDiskClick() {
  QString start;
  if (firstOpen_) {
    if (!keyDiskPath.isEmpty() && QFileInfo(keyDiskPath).isDir()) start = keyDiskPath;
  } else {
    start = QDir::rootPath();
  }
  const std::optional<QString> chosen = chooseFile ? chooseFile(this, start) : std::nullopt;
  if (!chosen) {
    noKeyLoaded = true;
    return;
  }
  firstOpen_ = false;
  // A size that fits no kind, or a path that is not a regular file, is reported as a wrong format,
  // and nothing is loaded.
  const keyfile::KeyFileKind kind =
      keyfile::KindOfSize(static_cast<uint64_t>(QFileInfo(*chosen).size()));
  if (kind == keyfile::KeyFileKind::WrongSize || !QFileInfo(*chosen).isFile()) {
    Error(QStringLiteral("Schlüsseldatei hat falsches Format!"));
    noKeyLoaded = true;
    stKeyFile->setText(kNoKeyFile);
  } else if (kind == keyfile::KeyFileKind::Plain) {
    plainKeyFile = true;
    noKeyLoaded = !LoadKeyFile(*chosen);
    stKeyFile->setText(noKeyLoaded ? kNoKeyFile : QFileInfo(*chosen).fileName());
  } else {
    plainKeyFile = false;
    PasswordRequest request;
    request.caption = QStringLiteral("Passwort für Schlüsseldatei");
    request.hintHtml = QStringLiteral("Passwort für Schlüsseldatei");
    request.keyFileButtonEnabled = false;
    // The typed text is decoded to bytes and then wiped at once, so only the decoded bytes remain.
    PasswordAnswer answer = prompter_.AskPassword(request);
    DecodedPassword decoded = DecodePasswordText(answer.typedText);
    WipeQString(answer.typedText);
    // Starting from true means that a cancelled prompt, a refused character or an empty password
    // all leave nothing loaded. Only non-empty password bytes reach LoadKeyFile.
    noKeyLoaded = true;
    if (answer.accepted && !decoded.ok) {
      Error(RefusedPasswordCharacterText(decoded.refusedPosition));
    } else if (answer.accepted && !decoded.bytes.empty()) {
      keyPassword_ = std::move(decoded.bytes);
      noKeyLoaded = !LoadKeyFile(*chosen);
    }
    if (noKeyLoaded)
      stKeyFile->setText(kNoKeyFile);
    else
      stKeyFile->setText(QFileInfo(*chosen).fileName());
  }
  // Button1 follows the outcome of this open, whichever of the three branches ran.
  Button1->setEnabled(!noKeyLoaded);
}

// A format error and any other read failure get different messages. A wrong password shows two
// messages one after the other. The method returns true even for an expired or not-yet-valid key:
// keyInvalid is then set and the key text is reset. So true means the file was decoded, not that
// the key can be used.
bool TfmKeyDisk::LoadKeyFile(const QString& file) {
  keyfile::KeyFileBytes bytes = keyfile::ReadKeyFile(QFile::encodeName(file).toStdString());
  if (bytes.status == keyfile::ReadStatus::WrongFormat) {
    Error(QStringLiteral("Schlüsseldatei hat falsches Format!"));
    return false;
  }
  if (bytes.status != keyfile::ReadStatus::Ok) {
    Error(QStringLiteral("Kann Schlüsseldatei nicht laden!"));
    return false;
  }
  const auto* password = reinterpret_cast<const uint8_t*>(keyPassword_.data());
  keyfile::DecodedKey key = keyfile::DecodeKeyFile(
      bytes.kind, bytes.bytes.data(), bytes.bytes.size(), password, keyPassword_.size(), now(),
      keyHash, keyCipher);
  if (key.status == keyfile::DecodeStatus::WrongPassword) {
    Error(QStringLiteral("Das von Ihnen angegebene Schlüsselpasswort ist falsch!"));
    Error(QStringLiteral("Kann Schlüsseldatei nicht laden!"));
    return false;
  }
  if (key.status != keyfile::DecodeStatus::Ok) {
    Error(QStringLiteral("Kann Schlüsseldatei nicht laden!"));
    return false;
  }
  // keyInvalid is cleared before the switch, so only the Expired and NotYetValid cases set it for
  // this file.
  keyInvalid = false;
  switch (key.validity) {
    case keyfile::Validity::Unlimited:
      evon->setText(kUnlimited);
      ebis->setText(kUnlimited);
      break;
    case keyfile::Validity::Valid:
      evon->setText(ShortDate(key.validFrom));
      ebis->setText(ShortDate(key.validUntil));
      break;
    case keyfile::Validity::Expired:
    case keyfile::Validity::NotYetValid:
      keyInvalid = true;
      Error(key.validity == keyfile::Validity::Expired
                ? QStringLiteral("Ihre Schlüsseldatei ist abgelaufen!")
                : QStringLiteral("Ihre Schlüsseldatei ist noch nicht gültig!"));
      evon->setText(kInvalid);
      ebis->setText(kInvalid);
      break;
  }
  if (!keyInvalid) {
    // Exactly kKeyTextBytes bytes are copied, zero bytes included, and the checksum text is shown
    // beside them.
    keyText_ = SecretBytes::CopyOf(key.key.data(), keyfile::kKeyTextBytes);
    stHash->setText(QString::fromStdString(key.checksum));
  } else {
    keyText_.Reset();
    stHash->clear();
  }
  keyFileName = file;
  return true;
}

// When nothing is loaded the dialog rejects. When the key is invalid it only reports this and
// stays open, so the user can open another file or cancel. Otherwise it hands the key over and
// accepts.
void TfmKeyDisk::tmrCloseTimer() {
  tmrClose->stop();
  if (noKeyLoaded) {
    reject();
    return;
  }
  if (keyInvalid) {
    Error(QStringLiteral("Schlüssel ist nicht gültig!"));
    return;
  }
  HandOverKey();
  accept();
}

// Makes the same checks as the timer, but on failure it never closes the dialog.
void TfmKeyDisk::Button1Click() {
  if (noKeyLoaded || keyInvalid) {
    Error(QStringLiteral("Schlüssel ist nicht gültig!"));
    return;
  }
  HandOverKey();
  accept();
}

void TfmKeyDisk::HandOverKey() {
  // Paths here have no drive letters, so the hint about removing the drive never applies.
  if (!keyInvalid) handedOver_ = true;
}

// For example, effectiveBytes 5 yields "…mit ihren ersten 5 Bytes…".
QString WeakKeyFileText(std::size_t effectiveBytes) {
  return QStringLiteral(
             "Die Schlüsseldatei wirkt nur mit ihren ersten %1 Bytes (bis zum ersten Nullbyte) "
             "als Passwort. Das ist ein schwacher Schlüssel; verwenden Sie besser eine andere "
             "Schlüsseldatei.")
      .arg(effectiveBytes);
}

SecretBytes ReadKeyFileForPrompt(
    IPrompter& prompter, QWidget* parent, const QString& folder,
    const std::function<void(int context)>& showHelp,
    const std::function<void(std::size_t effectiveBytes)>& weakKey,
    const std::function<std::optional<QString>(QWidget*, const QString&)>& chooseFile) {
  TfmKeyDisk dialog(prompter, parent);
  dialog.SetDialogMode(2);
  dialog.SetKeyDiskPath(folder);
  // Each callback replaces the dialog's default only when the caller supplies one.
  if (showHelp) dialog.showHelp = showHelp;
  if (chooseFile) dialog.chooseFile = chooseFile;
  dialog.exec();
  // Abbrechen keeps nothing, even after a key was read.
  if (!dialog.KeyHandedOver()) return SecretBytes();
  SecretBytes key = dialog.GetKeyText();
  if (key.empty()) return key;
  // The effective length is the count of bytes before the first zero. A zero at index 7 gives 7,
  // and no zero gives the full size. weakKey only hears about it; the whole key text is returned
  // either way.
  const void* zero = std::memchr(key.data(), 0, key.size());
  const std::size_t effective =
      zero ? static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - key.data()) : key.size();
  if (effective < keyfile::kWeakEffectiveKeyBytes && weakKey) weakKey(effective);
  return key;
}

}  // namespace vesp::browser
