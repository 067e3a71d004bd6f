/*
 * Builds a modal dialog that asks for a new volume's size, its file path and a password, either
 * typed twice or read from a key file. Each change to the password, the repeat field or the name
 * runs ApplyOkRule. That rule enables OK only when the two entries match or a key file was read, a
 * name is given and PasswordProblem finds nothing. edtpwdChange also rates the password and shows
 * its length and key bits. On OK the typed text moves into passwordText and the fields are
 * cleared; GetPassword later turns it into bytes. The application-wide focus hook colours the
 * focused edit field and is disconnected on OK, on cancel and in the destructor.
 */
#include "browser/ui/NewVolumeDlg.h"
#include "browser/ui/QtGerman.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "browser/model/volume/PasswordText.h"
#include "browser/ui/KeyboardEntryDlg.h"
#include "platform/password_bytes.h"

namespace vesp::browser {
namespace {

// This placeholder is also treated as "no name" by FileNameGiven.
const QString kEmptyFileText = QStringLiteral("Speicherort Laufwerk");
// Background colour of the line edit or spin box that has the focus.
const QColor kFocusColour(255, 106, 106);

// Returns nullopt when the dialog is cancelled or gives no file. A name typed without a suffix
// gets ".twly" appended by the default suffix.
std::optional<QString> ChooseSaveFile(QWidget* parent, const QString& current) {
  QFileDialog dialog(parent, QStringLiteral("Laufwerk speichern als"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  UseProgramSizes(dialog);
  dialog.setDefaultSuffix(QStringLiteral("twly"));
  dialog.setNameFilters(
      {QStringLiteral("Vesp Laufwerk (*.twly)"), QStringLiteral("Alle Dateien (*)")});
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("&Speichern"));
  dialog.setLabelText(QFileDialog::Reject, QStringLiteral("Abbrechen"));
  // A blank current name starts the dialog without a preselected file.
  if (!current.trimmed().isEmpty()) dialog.selectFile(current);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().first();
}

}  // namespace

QString PasswordTooLongText() {
  return QStringLiteral(
      "Die Passwortlänge ist größer als 100 Zeichen. Bitte verwenden Sie höchstens 100 "
      "Zeichen, sonst ließe sich das Laufwerk später nicht öffnen.");
}

QString KeyFileEmptyPasswordText() {
  return QStringLiteral(
      "Die Schlüsseldatei beginnt mit einem Nullbyte und ergäbe ein leeres Passwort. Bitte "
      "wählen Sie eine andere Schlüsseldatei.");
}

QString PasswordZeroByteText() {
  return QStringLiteral(
      "Das Passwort enthält das Nullzeichen ($00). An diesem Zeichen endet ein Passwort, "
      "deshalb kann es nicht verwendet werden.");
}

// chooseFile is a replaceable member; by default it opens the save dialog above.
TfmNewPwd::TfmNewPwd(IPrompter& prompter, QWidget* parent) : QDialog(parent), prompter_(prompter) {
  setObjectName(QStringLiteral("fmNewPwd"));
  setWindowTitle(QStringLiteral("Neues Vesp Laufwerk"));
  setModal(true);
  chooseFile = ChooseSaveFile;
  auto* layout = new QVBoxLayout(this);

  BuildSizeBox(layout);
  BuildNameBox(layout);
  BuildPasswordBox(layout);
  BuildTipAndButtons(layout);
  ConnectHandlers();
  SetLook(true);
  // The labels are filled by hand because textChanged has not fired yet.
  lblLength->setText(QStringLiteral("(%1 Zeichen)").arg(0));
  lblKey->setText(QStringLiteral("Schlüssellänge %1 [Bit]").arg(0));
  // focusChanged reports focus moves in every window. The handle is kept so the hook can be cut
  // before the dialog closes.
  focusConnection_ = connect(qApp, &QApplication::focusChanged, this,
                             [this](QWidget*, QWidget* now) { ActiveControlChanged(now); });
}

void TfmNewPwd::BuildSizeBox(QVBoxLayout* layout) {
  auto* sizeBox = new QGroupBox(QStringLiteral("Laufwerksgröße"), this);
  auto* sizeRow = new QHBoxLayout(sizeBox);
  sedtVespFileSize = new QSpinBox(sizeBox);
  sedtVespFileSize->setObjectName(QStringLiteral("sedtVespFileSize"));
  // Megabytes from 4 to 4095. GetVolumeSizeKB multiplies by 1024, so 50 gives 51200.
  sedtVespFileSize->setRange(4, 4095);
  sedtVespFileSize->setValue(4);
  sedtVespFileSize->setMinimumWidth(90);
  sizeRow->addWidget(sedtVespFileSize);
  sizeRow->addWidget(new QLabel(QStringLiteral("Megabyte"), sizeBox));
  sizeRow->addStretch(1);
  layout->addWidget(sizeBox);
}

void TfmNewPwd::BuildNameBox(QVBoxLayout* layout) {
  auto* nameBox = new QGroupBox(QStringLiteral("Name und Speicherort"), this);
  auto* nameRow = new QHBoxLayout(nameBox);
  edtVespFileName = new QLineEdit(nameBox);
  edtVespFileName->setObjectName(QStringLiteral("edtVespFileName"));
  edtVespFileName->setPlaceholderText(kEmptyFileText);
  edtVespFileName->setMinimumWidth(320);
  btnVespFileName = new QToolButton(nameBox);
  btnVespFileName->setObjectName(QStringLiteral("btnVespFileName"));
  btnVespFileName->setText(QStringLiteral("..."));
  nameRow->addWidget(edtVespFileName, 1);
  nameRow->addWidget(btnVespFileName);
  layout->addWidget(nameBox);
}

// The password fields, the key-file and keyboard buttons, and the rating below them.
void TfmNewPwd::BuildPasswordBox(QVBoxLayout* layout) {
  auto* pwdBox = new QGroupBox(this);
  auto* grid = new QGridLayout(pwdBox);
  edtpwd = new QLineEdit(pwdBox);
  edtpwd->setObjectName(QStringLiteral("edtpwd"));
  edtpwdverify = new QLineEdit(pwdBox);
  edtpwdverify->setObjectName(QStringLiteral("edtpwdverify"));
  edtpwd->setMinimumWidth(200);
  edtpwdverify->setMinimumWidth(200);
  btnpwdchar = new QPushButton(QStringLiteral("abc"), pwdBox);
  btnpwdchar->setObjectName(QStringLiteral("btnpwdchar"));
  btnpwdchar->setToolTip(QStringLiteral("Passwort im Klartext anzeigen bzw. Passwort verbergen"));
  auto* verifyLabel =
      new QLabel(QStringLiteral("Passwort (<FONT color=\"#FF8000\">Wiederholung</FONT>)"), pwdBox);
  verifyLabel->setTextFormat(Qt::RichText);
  grid->addWidget(new QLabel(QStringLiteral("Passwort"), pwdBox), 0, 0);
  grid->addWidget(edtpwd, 0, 1);
  grid->addWidget(btnpwdchar, 0, 2);
  grid->addWidget(verifyLabel, 1, 0);
  grid->addWidget(edtpwdverify, 1, 1);
  AdvGlowButton1 = new QPushButton(QStringLiteral("Virtuelle Tastatur"), pwdBox);
  AdvGlowButton1->setObjectName(QStringLiteral("AdvGlowButton1"));
  grid->addWidget(AdvGlowButton1, 1, 2, 1, 2);
  btnKeyFile = new QPushButton(QStringLiteral("Schlüsseldatei"), pwdBox);
  btnKeyFile->setObjectName(QStringLiteral("btnKeyFile"));
  btnKeyFile->setToolTip(QStringLiteral("Schlüsseldatei einlesen"));
  // Stays disabled until SetKeyFileReader supplies a reader.
  btnKeyFile->setEnabled(false);
  grid->addWidget(btnKeyFile, 0, 3);

  lblLength = new QLabel(pwdBox);
  lblLength->setObjectName(QStringLiteral("lblLength"));
  lblKey = new QLabel(pwdBox);
  lblKey->setObjectName(QStringLiteral("lblKey"));
  lblKey->setToolTip(
      QStringLiteral("Anzahl der Schlüsselbits, die mit dem \r\nPasswort erzeugt werden können"));
  auto* numbers = new QHBoxLayout;
  numbers->addWidget(lblLength);
  numbers->addStretch(1);
  numbers->addWidget(lblKey);
  grid->addLayout(numbers, 2, 0, 1, 4);
  pbpwd = new QProgressBar(pwdBox);
  pbpwd->setObjectName(QStringLiteral("pbpwd"));
  // The bar shows 0 to 100 bits. edtpwdChange clamps at 100, so a 128-bit rating fills the bar
  // while lblKey still says 128.
  pbpwd->setRange(0, 100);
  pbpwd->setValue(0);
  pbpwd->setTextVisible(false);
  pbpwd->setStyleSheet(QStringLiteral("QProgressBar::chunk { background-color: lime; }"));
  grid->addWidget(pbpwd, 3, 0, 1, 4);
  stBewertung = new QLabel(QStringLiteral("Sie haben kein Passwort angegeben!"), pwdBox);
  stBewertung->setObjectName(QStringLiteral("stBewertung"));
  stBewertung->setToolTip(QStringLiteral("Hier wird Ihr Passwort bewertet"));
  stBewertung->setTextFormat(Qt::PlainText);
  stBewertung->setWordWrap(true);
  stBewertung->setMinimumHeight(64);
  stBewertung->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  grid->addWidget(stBewertung, 4, 0, 1, 4);
  layout->addWidget(pwdBox);
}

void TfmNewPwd::BuildTipAndButtons(QVBoxLayout* layout) {
  HTMLabel5 = new QLabel(this);
  HTMLabel5->setObjectName(QStringLiteral("HTMLabel5"));
  HTMLabel5->setTextFormat(Qt::RichText);
  HTMLabel5->setWordWrap(true);
  HTMLabel5->setText(
      QStringLiteral("<FONT face=\"Tahoma\" color=\"#008040\"><B>TIPP:</B></FONT> <FONT "
                     "color=\"#004080\">Wenn Sie "
                     "das Vesp Laufwerk später im Internet hinterlegen möchten, sollten Sie eine "
                     "Laufwerksgröße zwischen 4 und 50 Megabyte wählen.</FONT>"));
  layout->addWidget(HTMLabel5);

  auto* buttons = new QHBoxLayout;
  btnOK = new QPushButton(QStringLiteral("&OK"), this);
  btnOK->setObjectName(QStringLiteral("btnOK"));
  // Only ApplyOkRule enables OK.
  btnOK->setEnabled(false);
  AdvGlowButton3 = new QPushButton(QStringLiteral("&Abbruch"), this);
  AdvGlowButton3->setObjectName(QStringLiteral("AdvGlowButton3"));
  buttons->addStretch(1);
  buttons->addWidget(btnOK);
  buttons->addWidget(AdvGlowButton3);
  layout->addLayout(buttons);
  // No button may be the default: Enter in the password fields is handled by eventFilter instead.
  for (QPushButton* b : {btnpwdchar, AdvGlowButton1, btnKeyFile, btnOK, AdvGlowButton3}) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
}

void TfmNewPwd::ConnectHandlers() {
  connect(edtpwd, &QLineEdit::textChanged, this, &TfmNewPwd::edtpwdChange);
  // The repeat field needs no rating, only the OK rule.
  connect(edtpwdverify, &QLineEdit::textChanged, this, &TfmNewPwd::ApplyOkRule);
  // The rule also follows every change of the name, not only the loss of focus.
  connect(edtVespFileName, &QLineEdit::textChanged, this, &TfmNewPwd::ApplyOkRule);
  connect(edtVespFileName, &QLineEdit::editingFinished, this, &TfmNewPwd::ApplyOkRule);
  connect(btnVespFileName, &QToolButton::clicked, this, &TfmNewPwd::BrowseClick);
  connect(btnpwdchar, &QPushButton::clicked, this, &TfmNewPwd::btnpwdcharClick);
  connect(AdvGlowButton1, &QPushButton::clicked, this, &TfmNewPwd::AdvGlowButton1Click);
  connect(btnKeyFile, &QPushButton::clicked, this, &TfmNewPwd::btnKeyFileClick);
  connect(btnOK, &QPushButton::clicked, this, &TfmNewPwd::btnOKClick);
  connect(AdvGlowButton3, &QPushButton::clicked, this, &TfmNewPwd::AdvGlowButton3Click);
  // Needed for the Enter handling in eventFilter.
  edtpwd->installEventFilter(this);
  edtpwdverify->installEventFilter(this);
}

TfmNewPwd::~TfmNewPwd() {
  disconnect(focusConnection_);
  // The key text and the stored password are reset and wiped before the dialog goes, and both
  // fields are emptied.
  keyText_.Reset();
  WipeQString(passwordText);
  edtpwd->clear();
  edtpwdverify->clear();
}

SecretBytes TfmNewPwd::GetPassword() const {
  // Cancel wins over everything. Then a key file wins over typed text. Typed text that fails to
  // decode also gives empty bytes.
  if (cancelled) return SecretBytes();
  // A clone is returned, so the dialog's own key text remains for the destructor to reset.
  if (KeyFileUsed()) return keyText_.Clone();
  DecodedPassword decoded = DecodePasswordText(passwordText);
  if (!decoded.ok) return SecretBytes();
  return std::move(decoded.bytes);
}

QString TfmNewPwd::GetVolumeFileName() const { return edtVespFileName->text(); }

uint64_t TfmNewPwd::GetVolumeSizeKB() const {
  return static_cast<uint64_t>(sedtVespFileSize->value()) * 1024;
}

bool TfmNewPwd::OverwriteConfirmed() const {
  // True only when the field still holds exactly the path picked in the save dialog, and that file
  // existed then. Picking an existing "/a/b.twly" and then editing it to "/a/c.twly" gives false.
  return !confirmedName_.isEmpty() && confirmedName_ == edtVespFileName->text();
}

QString TfmNewPwd::PasswordProblem() const {
  // With a key file, only an empty result is refused: a first byte of zero. The other checks apply
  // to typed text only.
  if (KeyFileUsed()) return keyText_.data()[0] == 0 ? KeyFileEmptyPasswordText() : QString();
  const DecodedPassword decoded = DecodePasswordText(edtpwd->text());
  // The refused character's position goes into the message.
  if (!decoded.ok) return RefusedPasswordCharacterText(decoded.refusedPosition);
  if (!decoded.bytes.empty() &&
      std::memchr(decoded.bytes.data(), 0, decoded.bytes.size()) != nullptr) {
    return PasswordZeroByteText();
  }
  // The limit is checked against the decoded byte count.
  if (decoded.bytes.size() > platform::kMaxPasswordBytes) return PasswordTooLongText();
  return QString();
}

bool TfmNewPwd::PasswordsMatch() const {
  // Two empty fields never count as a match.
  return !edtpwd->text().isEmpty() && edtpwd->text() == edtpwdverify->text();
}

bool TfmNewPwd::FileNameGiven() const {
  const QString name = edtVespFileName->text().trimmed();
  // Whitespace-only input counts as no name.
  return !name.isEmpty() && name != kEmptyFileText;
}

void TfmNewPwd::edtpwdChange() {
  const DecodedPassword decoded = DecodePasswordText(edtpwd->text());
  std::string_view bytes;
  if (KeyFileUsed()) {
    // A key text acts up to its first zero byte.
    bytes = std::string_view(keyText_.c_str(), ::strnlen(keyText_.c_str(), keyText_.size()));
  } else if (decoded.ok) {
    bytes = std::string_view(decoded.bytes.c_str(), decoded.bytes.size());
  }
  lblLength->setText(QStringLiteral("(%1 Zeichen)").arg(bytes.size()));
  const PasswordRatingResult rating = RatePassword(bytes);
  stBewertung->setText(rating.message);
  // Ratings above 100 bits fill the bar but are not cut in the label below.
  pbpwd->setValue(std::min(rating.bits, 100));
  lblKey->setText(QStringLiteral("Schlüssellänge %1 [Bit]").arg(rating.bits));
  // The problem text is applied after the rating, so it replaces the rating message while the bar
  // and the labels keep the rating.
  ApplyOkRule();
  const QString problem = PasswordProblem();
  if (!problem.isEmpty()) stBewertung->setText(problem);
}

void TfmNewPwd::ApplyOkRule() {
  const bool password = KeyFileUsed() || PasswordsMatch();
  btnOK->setEnabled(password && FileNameGiven() && PasswordProblem().isEmpty());
}

void TfmNewPwd::SetKeyFileReader(std::function<SecretBytes(QWidget*)> reader) {
  keyFileReader_ = std::move(reader);
  // An empty function disables the key-file button again.
  btnKeyFile->setEnabled(static_cast<bool>(keyFileReader_));
}

void TfmNewPwd::btnKeyFileClick() {
  if (!keyFileReader_) return;
  keyText_ = keyFileReader_(this);
  // With a key the typed fields have no say; without one (cancelled) they are back.
  edtpwd->clear();
  edtpwdverify->clear();
  edtpwd->setEnabled(!KeyFileUsed());
  edtpwdverify->setEnabled(!KeyFileUsed());
  btnpwdchar->setEnabled(!KeyFileUsed());
  AdvGlowButton1->setEnabled(!KeyFileUsed());
  edtpwdChange();
}

bool TfmNewPwd::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyRelease) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      // The cast relies on the filter being installed only on the two password fields.
      EnterReleased(static_cast<QLineEdit*>(watched));
      return true;
    }
  }
  if (event->type() == QEvent::KeyPress) {
    // Enter acts on its release only; it must not reach the dialog's default handling.
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) return true;
  }
  return QDialog::eventFilter(watched, event);
}

void TfmNewPwd::EnterReleased(QLineEdit* edit) {
  if (edit == edtpwd) {
    edtpwdverify->setFocus();
    return;
  }
  if (edit != edtpwdverify) return;
  // With OK enabled, Enter only moves the focus to OK; it does not press it.
  if (btnOK->isEnabled()) {
    btnOK->setFocus();
    return;
  }
  MessageRequest r;
  r.kind = MessageKind::Error;
  r.buttons = MessageButtons::Ok;
  QWidget* next = edtpwdverify;
  // Messages are chosen in this order: missing name, empty password, PasswordProblem, then
  // mismatch. The focus goes to the field to fix; the last two cases leave it on the repeat field.
  const QString problem = PasswordProblem();
  if (!FileNameGiven()) {
    r.text =
        QStringLiteral("Sie müssen einen Namen und den Speicherort für das Laufwerk festlegen!");
    next = edtVespFileName;
  } else if (edtpwd->text().isEmpty() && !KeyFileUsed()) {
    r.text = QStringLiteral("Sie müssen ein Passwort angeben!");
  } else if (!problem.isEmpty()) {
    r.text = problem;
    next = edtpwd;
  } else {
    r.text = QStringLiteral("Die Angaben in den beiden Passwortfeldern stimmen nicht überein!");
  }
  prompter_.ShowMessage(r);
  next->setFocus();
}

// Any echo mode other than Normal counts as hidden.
bool TfmNewPwd::TextHidden() const { return edtpwd->echoMode() != QLineEdit::Normal; }

void TfmNewPwd::SetLook(bool hidden) {
  for (QLineEdit* edit : {edtpwd, edtpwdverify}) {
    QFont font = edit->font();
    // Only the clear-text look sets the font family. Bold and 11 pixels apply in both looks.
    if (!hidden) font.setFamily(QStringLiteral("Tahoma"));
    font.setBold(true);
    font.setPixelSize(11);
    edit->setFont(font);
    QPalette pal = edit->palette();
    pal.setColor(QPalette::Text, Qt::black);
    edit->setPalette(pal);
    edit->setEchoMode(hidden ? QLineEdit::Password : QLineEdit::Normal);
  }
}

void TfmNewPwd::btnpwdcharClick() { SetLook(!TextHidden()); }

void TfmNewPwd::AdvGlowButton1Click() {
  // The keyboard's result fills both fields, so they always match. Its password is wiped
  // afterwards even when the keyboard was cancelled.
  TKeyboardDialog keyboard;
  if (keyboard.Execute(this)) {
    edtpwd->setText(keyboard.Password);
    edtpwdverify->setText(keyboard.Password);
  }
  keyboard.WipePassword();
}

void TfmNewPwd::BrowseClick() {
  if (!chooseFile) return;
  const std::optional<QString> chosen = chooseFile(this, edtVespFileName->text());
  if (!chosen) return;
  // The save dialog asked before a file there may be replaced.
  confirmedName_ = QFileInfo::exists(*chosen) ? *chosen : QString();
  edtVespFileName->setText(*chosen);
}

void TfmNewPwd::btnOKClick() {
  // Guards against calls made while OK is disabled.
  if (!btnOK->isEnabled()) return;
  WipeQString(passwordText);
  passwordText = edtpwd->text();
  // detach gives passwordText a buffer of its own, not shared with the field's text, before the
  // fields are cleared.
  passwordText.detach();
  edtpwd->clear();
  edtpwdverify->clear();
  // GetPassword returns bytes only once cancelled is false.
  cancelled = false;
  // Cut before closing, so the focus moves during closing recolour nothing.
  disconnect(focusConnection_);
  accept();
}

void TfmNewPwd::AdvGlowButton3Click() {
  cancelled = true;
  disconnect(focusConnection_);
  QDialog::reject();
}

// Escape and the window's close button take the same path as Abbruch, so cancelled is set.
void TfmNewPwd::reject() { AdvGlowButton3Click(); }

void TfmNewPwd::ActiveControlChanged(QWidget* now) {
  // The previously focused control gets its normal background back.
  if (lastFocused) UpdateFocusColour(lastFocused, false);
  lastFocused = now;
  if (now && now->window() == this) UpdateFocusColour(now, true);
}

void TfmNewPwd::UpdateFocusColour(QWidget* control, bool focused) {
  // Only line edits and spin boxes of this dialog are coloured; focus in other windows is ignored.
  if (!qobject_cast<QLineEdit*>(control) && !qobject_cast<QSpinBox*>(control)) return;
  if (control->window() != this) return;
  QPalette pal = control->palette();
  pal.setColor(QPalette::Base,
               focused ? kFocusColour : QApplication::palette().color(QPalette::Base));
  control->setPalette(pal);
}

}  // namespace vesp::browser
