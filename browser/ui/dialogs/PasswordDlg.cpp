/*
 * Prompts for a container password in a modal tool window that stays on top, and hands the result
 * back through Cancelled, TakePasswordText and TakeKeyText. Each show resets the state to
 * cancelled with no text, centres the box on the screen and starts a timer that focuses the edit.
 * Typed text moves from the edit into FPasswordText only when OK or Enter comes with a non-empty
 * edit. The on-screen keyboard and the key file hide the dialog and end it themselves with done().
 * The stored text is wiped on cancel, on destruction and when it is taken.
 */
#include "browser/ui/dialogs/PasswordDlg.h"

#include "browser/model/base/PasswordText.h"
#include "browser/ui/dialogs/DialogPlacement.h"
#include "browser/ui/dialogs/KeyboardEntryDlg.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace vesp::browser {

// CustomizeWindowHint with only WindowTitleHint gives a title bar without minimise, maximise or
// close buttons.
TPasswordDlg::TPasswordDlg(QWidget* parent)
    : QDialog(parent,
              Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setWindowTitle(QStringLiteral("Passwort eingeben"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  // A box of its content's size, as its border allows no resizing: a window manager then
  // offers neither a resize handle nor maximising (openbox takes both from the size hints,
  // where it ignores the title-bar buttons the window flags leave out).
  layout->setSizeConstraint(QLayout::SetFixedSize);
  auto* row = new QHBoxLayout;
  Password = new QLineEdit(this);
  Password->setObjectName(QStringLiteral("Password"));
  Password->setMinimumWidth(260);
  btnpwdchar = new QPushButton(QStringLiteral("abc"), this);
  btnpwdchar->setObjectName(QStringLiteral("btnpwdchar"));
  btnpwdchar->setToolTip(QStringLiteral("Passwort im Klartext anzeigen bzw. Passwort verbergen"));
  // Every button has autoDefault off, so Enter in the edit reaches only returnPressed. A button is
  // never also pressed, which would run btnOKClick twice.
  btnpwdchar->setAutoDefault(false);
  row->addWidget(Password);
  row->addWidget(btnpwdchar);
  layout->addLayout(row);

  auto* entry = new QHBoxLayout;
  btnHiddenEntry = new QPushButton(QStringLiteral("&Virtuelle Tastatur"), this);
  btnHiddenEntry->setObjectName(QStringLiteral("btnHiddenEntry"));
  btnHiddenEntry->setToolTip(QStringLiteral("Bildschirmtastatur für die Passworteingabe nutzen"));
  btnKeyDisk = new QPushButton(QStringLiteral("Schlüsseldatei"), this);
  btnKeyDisk->setObjectName(QStringLiteral("btnKeyDisk"));
  btnKeyDisk->setToolTip(QStringLiteral("Schlüsseldatei einlesen"));
  for (QPushButton* b : {btnHiddenEntry, btnKeyDisk}) {
    b->setAutoDefault(false);
    entry->addWidget(b);
  }
  layout->addLayout(entry);
  btnKeyDisk->setEnabled(false);  // until a key-file reader is there

  auto* bottom = new QHBoxLayout;
  btnOK = new QPushButton(QStringLiteral("&OK"), this);
  btnOK->setObjectName(QStringLiteral("btnOK"));
  btnOK->setToolTip(QStringLiteral("Passwort übernehmen"));
  btnAbbruch = new QPushButton(QStringLiteral("&Abbruch"), this);
  btnAbbruch->setObjectName(QStringLiteral("btnAbbruch"));
  for (QPushButton* b : {btnOK, btnAbbruch}) {
    b->setAutoDefault(false);
    bottom->addWidget(b);
  }
  layout->addLayout(bottom);

  lblHint = new QLabel(this);
  lblHint->setObjectName(QStringLiteral("lblHint"));
  lblHint->setTextFormat(Qt::RichText);
  lblHint->setStyleSheet(QStringLiteral("color: red; font-weight: bold;"));
  lblHint->setWordWrap(true);
  layout->addWidget(lblHint);

  // Single shot and started by each showEvent: the edit gets the focus 500 ms after the dialog is
  // shown.
  tmrFocus = new QTimer(this);
  tmrFocus->setInterval(500);
  tmrFocus->setSingleShot(true);
  connect(tmrFocus, &QTimer::timeout, this, [this] { Password->setFocus(); });

  // Enter in the edit confirms, as the OK button does.
  connect(Password, &QLineEdit::returnPressed, this, &TPasswordDlg::btnOKClick);
  connect(btnOK, &QPushButton::clicked, this, &TPasswordDlg::btnOKClick);
  connect(btnAbbruch, &QPushButton::clicked, this, &TPasswordDlg::btnAbbruchClick);
  connect(btnpwdchar, &QPushButton::clicked, this, &TPasswordDlg::btnPwdCharClick);
  connect(btnHiddenEntry, &QPushButton::clicked, this, &TPasswordDlg::btnHiddenEntryClick);
  connect(btnKeyDisk, &QPushButton::clicked, this, &TPasswordDlg::btnKeyDiskClick);

  // Our own font colours: blue bullets at first.
  QPalette pal = Password->palette();
  pal.setColor(QPalette::Base, QColor(0xDF, 0xE7, 0xF3));
  Password->setPalette(pal);
  HideText(Qt::blue);
}

TPasswordDlg::~TPasswordDlg() {
  // The password text and the edit are both cleared when the dialog goes.
  WipeQString(FPasswordText);
  Password->clear();
}

void TPasswordDlg::showEvent(QShowEvent* event) {
  // Every show counts as cancelled until OK, the keyboard or a key file says otherwise, so closing
  // the box in any other way reports a cancel.
  FCancelled = true;
  WipeQString(FPasswordText);
  keyFileWasUsed = false;
  tmrFocus->start();
  QDialog::showEvent(event);
  // Asked for before anything else is seen (at start, from the tray): the middle of the
  // screen, not of a window that may be small, hidden or elsewhere.
  CentreOnScreen(this);
}

void TPasswordDlg::SetHint(const QString& html) {
  // Blinking is not part of Qt's rich text; the red bold hint stands out on its own.
  lblHint->setText(QStringLiteral("<P align=\"center\"><BLINK>%1</BLINK></P>").arg(html));
}

void TPasswordDlg::SetKeyFileButtonEnabled(bool enabled) {
  // Needs both: enabled set to true without a keyFileReader still leaves the button disabled.
  btnKeyDisk->setEnabled(enabled && static_cast<bool>(keyFileReader));
}

QString TPasswordDlg::TakePasswordText() {
  QString text = FPasswordText;
  // Detached first, so the returned string has its own buffer and the wipe below clears only the
  // dialog's copy.
  text.detach();
  WipeQString(FPasswordText);
  return text;
}

void TPasswordDlg::btnOKClick() {
  if (!Password->text().isEmpty()) {
    FCancelled = false;
    FPasswordText = Password->text();
    Password->clear();
    accept();
    return;
  }
  // An empty edit neither accepts nor cancels: the dialog stays open with the focus back in the
  // edit.
  Password->clear();
  Password->setFocus();
}

void TPasswordDlg::btnAbbruchClick() {
  WipeQString(FPasswordText);
  FCancelled = true;
  Password->clear();
  // This is the base class's reject, since this class overrides reject() to call this method;
  // calling the override here would recurse.
  QDialog::reject();
}

bool TPasswordDlg::TextHidden() const { return Password->echoMode() != QLineEdit::Normal; }

void TPasswordDlg::HideText(const QColor& bulletColour) {
  QFont font = Password->font();
  font.setBold(true);
  font.setPixelSize(11);
  Password->setFont(font);
  QPalette pal = Password->palette();
  pal.setColor(QPalette::Text, bulletColour);
  Password->setPalette(pal);
  Password->setEchoMode(QLineEdit::Password);
}

void TPasswordDlg::btnPwdCharClick() {
  // Toggles: hidden text is shown as plain black characters, and shown text is hidden again, now
  // with white bullets instead of the first blue ones.
  if (TextHidden()) {
    QFont font = Password->font();
    font.setBold(true);
    font.setPixelSize(11);
    Password->setFont(font);
    QPalette pal = Password->palette();
    pal.setColor(QPalette::Text, Qt::black);
    Password->setPalette(pal);
    Password->setEchoMode(QLineEdit::Normal);
  } else {
    HideText(Qt::white);
  }
}

void TPasswordDlg::btnHiddenEntryClick() {
  // The prompt is hidden while the keyboard runs and is not shown again; done() below ends its
  // exec either way.
  hide();
  TKeyboardDialog keyboard;
  if (keyboard.Execute(parentWidget())) {
    WipeQString(FPasswordText);
    FPasswordText = keyboard.Password;
    FPasswordText.detach();
    // Empty keyboard text counts as a cancel. When Execute returns false, FCancelled is left as it
    // was.
    FCancelled = FPasswordText.isEmpty();
  }
  // The keyboard's copy of the text is wiped whatever the outcome.
  keyboard.WipePassword();
  done(FCancelled ? QDialog::Rejected : QDialog::Accepted);
}

void TPasswordDlg::btnKeyDiskClick() {
  if (!keyFileReader) return;
  hide();
  keyText_ = keyFileReader(parentWidget(), FKeyFileFolder);
  WipeQString(FPasswordText);
  // Empty key text counts as a cancel. keyFileWasUsed is set only for an accepted file, and
  // AskPassword then takes the key text instead of the typed text.
  FCancelled = keyText_.empty();
  keyFileWasUsed = !FCancelled;
  done(FCancelled ? QDialog::Rejected : QDialog::Accepted);
}

}  // namespace vesp::browser
